// The test writes the staged bundles' ids here in the builtin package.
window.rollbackPlan = null;
