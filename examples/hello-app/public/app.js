// The example app: shows which release and bundle it runs, confirms its start to the live-update
// plug-in (unless its release is the broken one) and lists the plug-in's events as they arrive.
const release = window.helloRelease || { name: 'v1', confirmsStart: true };
const eventList = document.getElementById('events');
const stateText = document.getElementById('plugin-state');
const maxListedEvents = 14;

// The demo and its browser test start the shell with --test-probe, which gives the page a Probe
// plug-in; what the page reports there is how they know which events it received.
function report(entry) {
  if (window.Probe) window.Probe.report({ ...entry, release: release.name, at: Date.now() });
}

function bundleLabel(bundle) {
  if (!bundle) return '';
  return bundle.id === 'builtin' ? 'builtin ' + bundle.version : bundle.version + ' (' + bundle.status + ')';
}

function describe(name, data) {
  switch (name) {
    case 'download': return data.percent + '% of ' + bundleLabel(data.bundle);
    case 'appReady': return bundleLabel(data.bundle) + ': ' + data.status;
    case 'updateCheckResult': return data.kind + ': ' + data.message;
    case 'downloadFailed': case 'breakingAvailable': case 'majorAvailable': return data.version;
    case 'channelPrivate': return data.channel + ': ' + data.message;
    case 'launchUrl': case 'urlOpen': return data.url;
    default: return bundleLabel(data.bundle);
  }
}

let downloadItem = null;
function showEvent(name, data) {
  // One line per download: its progress updates in place.
  const item = name === 'download' && downloadItem ? downloadItem : document.createElement('li');
  const time = new Date().toLocaleTimeString([], { hour12: false });
  item.innerHTML = '';
  item.append(time + ' ', Object.assign(document.createElement('span'), { className: 'name', textContent: name }),
    ' ' + describe(name, data));
  item.title = JSON.stringify(data);
  if (!item.isConnected) eventList.append(item);
  downloadItem = name === 'download' && data.percent < 100 ? item : null;
  while (eventList.children.length > maxListedEvents) eventList.firstElementChild.remove();
}

const lumorelEvents = ['download', 'downloadComplete', 'downloadFailed', 'updateAvailable', 'noNeedUpdate',
  'updateCheckResult', 'breakingAvailable', 'majorAvailable', 'appReloaded', 'appReady', 'updateFailed',
  'set', 'setNext', 'channelPrivate'];

function showBundle(bundle, note) {
  document.getElementById('bundle-version').textContent = bundle.id === 'builtin' ? 'builtin' : bundle.version;
  document.getElementById('bundle-status').textContent = note;
}

async function start() {
  document.getElementById('release-name').textContent = release.name;
  if (release.accent) document.documentElement.style.setProperty('--accent', release.accent);
  report({ kind: 'page' });
  if (!window.Lumorel) {
    stateText.textContent = 'The live-update plug-in is not part of this shell build.';
    return;
  }
  for (const name of lumorelEvents) {
    window.Lumorel.addListener(name, (data) => {
      report({ kind: 'event', name, data });
      showEvent(name, data);
      if (name === 'set') showBundle(data.bundle, 'just installed');
    });
  }
  try {
    if (release.confirmsStart) {
      // Confirming the start keeps this bundle; without it the plug-in rolls back after a time-out.
      const ready = await window.Lumorel.notifyAppReady();
      report({ kind: 'confirmed', bundle: ready.bundle });
      showBundle(ready.bundle, 'confirmed');
      stateText.textContent = 'This release confirmed its start: the live-update plug-in keeps it.';
    } else {
      stateText.textContent = 'This release never confirms its start: the live-update plug-in will roll it back.';
      const current = await window.Lumorel.current().catch(() => null);
      if (current && current.bundle) showBundle(current.bundle, 'not confirmed');
      // The broken release has the bug that keeps it from confirming: an uncaught error, which the
      // plug-in's web-view error reporter sends to the update service.
      setTimeout(() => { throw new Error('release ' + release.name + ' failed to start its screens'); }, 0);
    }
    const failed = await window.Lumorel.getFailedUpdate();
    if (failed && failed.bundle) {
      report({ kind: 'failedUpdate', bundle: failed.bundle });
      const notice = document.getElementById('failed-update');
      notice.textContent = 'Bundle ' + failed.bundle.version + ' did not confirm its start and was rolled back.';
      notice.hidden = false;
    }
  } catch (e) {
    stateText.textContent = 'The live-update plug-in answered: ' + e.message;
  }
  await startChannels();
}

// The update service's channels, one button each: pressing one makes it this device's channel and
// asks for its release at once (triggerAutoUpdate); the plug-in installs what it sends as its
// autoUpdate mode says. "Default channel" forgets the choice.
const channelState = document.getElementById('channel-state');
const channelButtons = document.getElementById('channels');

async function showChannels() {
  const [list, current] = await Promise.all([
    window.Lumorel.listChannels(),
    window.Lumorel.getChannel().catch((e) => ({ channel: '', status: e.message })),
  ]);
  report({ kind: 'channels', channels: list.channels, current });
  channelButtons.innerHTML = '';
  for (const channel of list.channels) {
    const button = Object.assign(document.createElement('button'), { textContent: channel.name });
    button.setAttribute('aria-pressed', String(channel.name === current.channel));
    button.disabled = !channel.allow_self_set;
    button.addEventListener('click', () => switchChannel(channel.name));
    channelButtons.append(button);
  }
  const reset = Object.assign(document.createElement('button'), { textContent: 'Default channel', className: 'default' });
  reset.addEventListener('click', () => switchChannel(null));
  channelButtons.append(reset);
  channelState.textContent = current.channel
    ? 'This device follows the channel ' + current.channel + ' (' + current.status + ').'
    : 'This device follows the service\'s default channel.';
  return current;
}

async function switchChannel(name) {
  try {
    const result = name
      ? await window.Lumorel.setChannel({ channel: name, triggerAutoUpdate: true })
      : await window.Lumorel.unsetChannel({ triggerAutoUpdate: true });
    report({ kind: 'channelSet', channel: name, result });
    channelState.textContent = (name ? 'Switched to ' + name : 'Back on the default channel') +
      '; asking the update service for its release…';
  } catch (e) {
    report({ kind: 'channelError', channel: name, message: e.message, code: e.code });
    channelState.textContent = 'The channel could not be changed: ' + e.message;
  }
}

async function startChannels() {
  try {
    const current = await showChannels();
    if (release.switchToChannel && current.channel !== release.switchToChannel) await switchChannel(release.switchToChannel);
  } catch (e) {
    report({ kind: 'channelError', message: e.message, code: e.code });
    channelState.textContent = 'No channels: ' + e.message;
  }
}

// The update service of app.config.json, which also answers preview payloads.
const previewServer = 'http://127.0.0.1:8765';

// A tester's link, hello://preview?channel=<channel>: the release published on that channel runs as
// a preview until the tester opens ovelo://preview/bundle (or the app calls resetPreview). The
// payload URL names the channel's current release, private channels included (the update check
// refuses those), and brings the preview up to date from the same channel later.
async function openPreview(url) {
  let link;
  try {
    link = new URL(url);
  } catch {
    return;
  }
  if (link.protocol !== 'hello:' || link.host !== 'preview' || !link.searchParams.get('channel')) return;
  const channel = link.searchParams.get('channel');
  try {
    await window.Lumorel.startPreviewSession({
      payloadUrl: previewServer + '/preview/' + encodeURIComponent(channel), name: 'Preview of ' + channel,
      source: 'link',
    });
    // Without an id: the session's own payload, installed and shown.
    await window.Lumorel.updatePreview();
  } catch (e) {
    stateText.textContent = 'The preview could not start: ' + e.message;
  }
}

// Links the app is opened with (see --register-scheme in the README) are listed with the events.
async function listenForLinks() {
  if (!window.LumorelApp) return;
  window.LumorelApp.addListener('urlOpen', (data) => {
    showEvent('urlOpen', data);
    openPreview(data.url);
  });
  const launch = await window.LumorelApp.getLaunchUrl();
  if (launch.url) {
    showEvent('launchUrl', launch);
    // The launch URL is the same for the whole run, and every bundle switch loads this page again:
    // only the first page of the run acts on it, or a preview link would start the preview anew
    // after each switch, and leaving it would be impossible.
    if (sessionStorage.getItem('handledLaunchUrl') !== launch.url) {
      sessionStorage.setItem('handledLaunchUrl', launch.url);
      openPreview(launch.url);
    }
  }
}

document.getElementById('splash').addEventListener('click', () => {
  if (window.SplashScreen) window.SplashScreen.show({ autoHide: true, showDuration: 1500 });
});

listenForLinks();
start();
