// What this build of the web app calls itself. Publishing a release rewrites this file (the demo
// does it for v2 and v3); everything else in the bundle stays the same.
window.helloRelease = {
  name: 'v1',
  accent: '#f2cc8f',
  // A release that forgets to confirm its start is rolled back by the live-update plug-in.
  confirmsStart: true,
  // A channel to switch to once the page has started, as if its button had been pressed (the demo's
  // browser test has no hand to press it with); the service then sends that channel's release.
  switchToChannel: '',
};
