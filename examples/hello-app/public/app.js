// The example app: shows which bundle it runs, confirms its start to the live-update plug-in and
// lists the plug-in's events as they arrive.
const versionText = document.getElementById('bundle-version');
const stateText = document.getElementById('plugin-state');
const eventList = document.getElementById('events');

function logEvent(name, data) {
  const item = document.createElement('li');
  item.textContent = name + ' ' + JSON.stringify(data);
  eventList.prepend(item);
}

const lumorelEvents = ['download', 'downloadComplete', 'downloadFailed', 'updateAvailable', 'noNeedUpdate',
  'updateCheckResult', 'breakingAvailable', 'majorAvailable', 'appReloaded', 'appReady', 'updateFailed',
  'set', 'setNext', 'channelPrivate'];

async function start() {
  if (!window.Lumorel) {
    stateText.textContent = 'The live-update plug-in is not part of this shell build.';
    return;
  }
  for (const name of lumorelEvents) {
    window.Lumorel.addListener(name, (data) => logEvent(name, data));
  }
  try {
    // Confirming the start keeps this bundle; without it the plug-in rolls back after a time-out.
    const ready = await window.Lumorel.notifyAppReady();
    const bundle = ready && ready.bundle ? ready.bundle : {};
    versionText.textContent = bundle.version || bundle.id || 'builtin';
    stateText.textContent = 'The live-update plug-in confirmed this bundle.';
  } catch (e) {
    stateText.textContent = 'The live-update plug-in answered: ' + e.message;
  }
}

document.getElementById('splash').addEventListener('click', () => {
  if (window.SplashScreen) window.SplashScreen.show({ autoHide: true, showDuration: 1500 });
});

start();
