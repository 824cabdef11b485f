// Replaced by the test: window.slowDownloadUrl = "<url>";
