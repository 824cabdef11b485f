// Every bundle of the preview test is a copy of this page; its <h1> names it. The builtin page
// carries plan.js (the preview payload URL and the first preview's archive) and keeps it in
// localStorage, shared by all bundles, with the stage the story is at:
//   builtin: choose channel beta, start a session for another app id, download preview-1, set it
//   preview-1: check the payload (preview-2 is newer), updatePreview → preview-2
//   preview-2: wait for the test to send a preview deep link → back on builtin
//   builtin (linked): setPreview preview-2 again
//   preview-2 (again): choose channel gamma, resetPreview → builtin
//   builtin (reset): the channel is beta again
const name = document.querySelector('h1').textContent;
if (window.previewPlan) localStorage.setItem('previewPlan', JSON.stringify(window.previewPlan));
const plan = JSON.parse(localStorage.getItem('previewPlan') || '{}');
const stage = localStorage.getItem('previewStage') || 'start';
const setStage = (next) => localStorage.setItem('previewStage', next);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function report(entry) { return Probe.report({ ...entry, page: name, stage, at: Date.now() }); }

async function listed() {
  const list = await Lumorel.listPreviews();
  return {
    ids: list.previews.map((p) => p.id),
    current: list.current ? { id: list.current.id, name: list.current.name, appId: list.current.appId,
                              version: list.current.bundle.version } : null,
    live: list.liveBundle ? list.liveBundle.id : null,
  };
}

async function run() {
  await report({ step: 'page', text: document.body.innerText.trim() });
  Lumorel.addListener('set', (data) => report({ step: 'event', event: 'set', bundle: data.bundle.version }));
  await Lumorel.notifyAppReady();
  if (name === 'builtin' && stage === 'start') {
    await Lumorel.setChannel({ channel: 'beta' });
    // Statistics of the launch go out first: the flush runs each second.
    await sleep(2500);
    await Lumorel.startPreviewSession({ appId: plan.previewAppId, payloadUrl: plan.payloadUrl, name: 'Checkout' });
    await report({ step: 'session-started' });
    const trigger = await Lumorel.triggerUpdateCheck();
    await report({ step: 'trigger', status: trigger.status });
    const bundle = await Lumorel.download({ url: plan.preview1.url, version: plan.preview1.version,
                                            checksum: plan.preview1.checksum });
    setStage('preview1');
    await Lumorel.set({ id: bundle.id });
  } else if (name === 'preview-1' && stage === 'preview1') {
    await report({ step: 'listed', ...(await listed()) });
    // Time for the test's screenshot of the preview.
    await report({ step: 'shown-preview-1' });
    await sleep(3000);
    const check = await Lumorel.checkPreviewUpdate({ id: (await Lumorel.current()).bundle.id });
    await report({ step: 'checked', latest: check.latestVersion, upToDate: check.upToDate, updated: check.updated });
    setStage('preview2');
    const id = (await Lumorel.current()).bundle.id;
    await Lumorel.updatePreview({ id });
  } else if (name === 'preview-2' && stage === 'preview2') {
    const list = await listed();
    localStorage.setItem('preview2Id', list.current ? list.current.id : '');
    await report({ step: 'listed', ...list });
    setStage('linked');
    await report({ step: 'ready-for-link' });
  } else if (name === 'builtin' && stage === 'linked') {
    await report({ step: 'after-link', channel: (await Lumorel.getChannel()).channel, ...(await listed()) });
    setStage('again');
    await Lumorel.setPreview({ id: localStorage.getItem('preview2Id') });
  } else if (name === 'preview-2' && stage === 'again') {
    await Lumorel.setChannel({ channel: 'gamma' });
    await report({ step: 'channel-in-session', channel: (await Lumorel.getChannel()).channel });
    setStage('reset');
    await Lumorel.resetPreview();
  } else if (name === 'builtin' && stage === 'reset') {
    await report({ step: 'after-reset', channel: (await Lumorel.getChannel()).channel, ...(await listed()) });
    setStage('done');
    await report({ step: 'done' });
  }
}
run().catch((e) => report({ step: 'error', message: String(e && e.message || e) }));
