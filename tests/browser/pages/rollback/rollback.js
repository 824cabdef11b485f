// Every bundle of the rollback test is a copy of this page: its <h1> names it and data-confirm says
// whether it calls notifyAppReady. The builtin page carries plan.js with the staged bundles' ids
// and keeps it in localStorage, which all bundles share (one origin), so each page knows where next.
//   builtin → alpha (confirms) → bravo (never confirms; rolled back to alpha) → alpha → charlie (confirms)
const name = document.querySelector('h1').textContent;
const confirms = document.body.dataset.confirm === 'yes';
if (window.rollbackPlan) localStorage.setItem('rollbackPlan', JSON.stringify(window.rollbackPlan));
const plan = JSON.parse(localStorage.getItem('rollbackPlan') || '{}');

function report(entry) { return Probe.report({ ...entry, page: name, at: Date.now() }); }

async function run() {
  report({ step: 'page', text: document.body.innerText.trim() });
  for (const event of ['updateFailed', 'set']) {
    Lumorel.addListener(event, (data) => report({ step: 'event', event, bundle: data.bundle.version }));
  }
  if (confirms) {
    const ready = await Lumorel.notifyAppReady();
    await report({ step: 'confirmed', bundle: ready.bundle.version });
  }
  const failed = await Lumorel.getFailedUpdate();
  if (failed && failed.bundle) await report({ step: 'failed-update', bundle: failed.bundle.version });
  const next = name === 'builtin' ? 'alpha' : name === 'alpha' ? (failed && failed.bundle ? 'charlie' : 'bravo') : null;
  if (next) {
    await report({ step: 'set', to: next });
    await Lumorel.set({ id: plan[next] });
  }
}
run().catch((e) => report({ step: 'error', message: String(e && e.message || e) }));
