// The builtin page selects the bundle that the test staged with --install; the staged copy of this
// page (its <h1> renamed) reports that it is the one being served and confirms its start.
const name = document.querySelector('h1').textContent;
const fail = (e) => Probe.report({ step: 'error', page: name, message: String((e && e.message) || e) });
Probe.report({ step: 'page', page: name });
if (name === 'builtin') {
  if (window.stagedBundleId) Lumorel.set({ id: window.stagedBundleId }).catch(fail);
} else {
  Lumorel.notifyAppReady().then(() => Probe.report({ step: 'confirmed', page: name }), fail);
}
