(function (appRun) {
  try {
    if (window.__oveloWebViewErrorReporterInstalled) return;
    window.__oveloWebViewErrorReporterInstalled = true;
  } catch (e) { return; }
  var maxReports = 20, maxDeliveryRetries = 40, retryDelayMs = 250, heartbeatMs = 15000;
  var sent = 0, retries = 0, retryTimer = null, queue = [], seen = {};
  var sessionKey = 'Lumorel.webViewSession';
  var sessionId = Date.now() + '-' + Math.random().toString(36).slice(2, 10);
  if (!window.__oveloWebViewSessionStartedAt) window.__oveloWebViewSessionStartedAt = Date.now();
  var startedAt = window.__oveloWebViewSessionStartedAt;

  function text(value) {
    try {
      if (value === undefined) return '';
      if (value === null) return 'null';
      if (typeof value === 'string') return value;
      if (typeof value === 'object' && typeof value.message === 'string') return value.message;
      return String(value);
    } catch (e) { return ''; }
  }
  function stackOf(value) {
    try { return value && value.stack ? String(value.stack) : ''; } catch (e) { return ''; }
  }
  function plugin() {
    try {
      var p = window.Lumorel;
      return p && typeof p.reportWebViewError === 'function' ? p : null;
    } catch (e) { return null; }
  }
  function deliver() {
    try {
      var p = plugin();
      if (!p) {
        if (queue.length && !retryTimer && retries < maxDeliveryRetries) {
          retries++;
          retryTimer = setTimeout(function () { retryTimer = null; deliver(); }, retryDelayMs);
        }
        return;
      }
      while (queue.length) {
        var report = queue.shift();
        try {
          var result = p.reportWebViewError(report);
          if (result && typeof result.catch === 'function') result.catch(function () {});
        } catch (e) {}
      }
    } catch (e) {}
  }
  function send(report) {
    try {
      if (sent >= maxReports) return;
      report.href = report.href || (window.location ? String(window.location.href) : '') || '';
      report.user_agent = (navigator && navigator.userAgent) || '';
      report.session_id = sessionId;
      var key = [report.type, report.message, report.source, report.line, report.column, report.tag_name].join('|');
      if (seen[key]) return;
      seen[key] = true;
      sent++;
      queue.push(report);
      deliver();
    } catch (e) {}
  }
  function storeSession(active) {
    try {
      window.localStorage.setItem(sessionKey, JSON.stringify({
        id: sessionId, active: active, app_run: appRun, href: String(window.location.href),
        started_at: startedAt, updated_at: Date.now()
      }));
    } catch (e) {}
  }
  function pageTiming(type, message) {
    try {
      send({type: type, message: message, duration_ms: String(Math.max(0, Date.now() - startedAt)),
            page_started_at: String(startedAt)});
    } catch (e) {}
  }

  try {
    var previous = null;
    try { previous = JSON.parse(window.localStorage.getItem(sessionKey) || 'null'); } catch (e) { previous = null; }
    if (previous && previous.active && previous.app_run === appRun) {
      send({type: 'webview_unclean_restart', message: 'WebView restarted without a clean page unload',
            previous_session_id: text(previous.id), previous_href: text(previous.href),
            previous_started_at: text(previous.started_at), previous_updated_at: text(previous.updated_at)});
    }
  } catch (e) {}
  storeSession(true);
  try { setInterval(function () { storeSession(true); }, heartbeatMs); } catch (e) {}
  try {
    window.addEventListener('pagehide', function () { storeSession(false); }, true);
    window.addEventListener('beforeunload', function () { storeSession(false); }, true);
  } catch (e) {}

  try {
    window.addEventListener('error', function (event) {
      try {
        var target = event && event.target;
        if (target && target !== window && target.nodeType === 1 && (target.src || target.href)) {
          send({type: 'resource_error', message: 'Resource failed to load', source: text(target.src || target.href),
                tag_name: text(target.tagName)});
          return;
        }
        send({type: 'javascript_error', message: text(event.message || event.error), source: text(event.filename),
              line: text(event.lineno), column: text(event.colno), stack: stackOf(event.error)});
      } catch (e) {}
    }, true);
    window.addEventListener('unhandledrejection', function (event) {
      try {
        send({type: 'unhandled_rejection', message: text(event.reason), stack: stackOf(event.reason)});
      } catch (e) {}
    }, true);
    document.addEventListener('securitypolicyviolation', function (event) {
      try {
        send({type: 'security_policy_violation', message: text(event.violatedDirective),
              source: text(event.blockedURI)});
      } catch (e) {}
    }, true);
    document.addEventListener('DOMContentLoaded', function () {
      pageTiming('webview_dom_content_loaded', 'WebView DOM content loaded');
    }, true);
    window.addEventListener('load', function () { pageTiming('webview_page_loaded', 'WebView page loaded'); }, true);
    document.addEventListener('deviceready', deliver, false);
    setTimeout(deliver, 0);
  } catch (e) {}
})(APP_RUN);
