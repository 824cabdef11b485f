// Replaced by the test with the id of the bundle it staged.
window.stagedBundleId = null;
