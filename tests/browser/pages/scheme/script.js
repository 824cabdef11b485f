window.schemeScriptLoaded = true;
