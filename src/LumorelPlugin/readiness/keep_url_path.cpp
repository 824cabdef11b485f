/*
 * Builds the script that publishes the keep-path setting to the page, and the URL that carries the
 * page's position over to the server's origin. Both are plain string work and touch no web view.
 */
#include "LumorelPlugin/readiness/keep_url_path.h"

namespace lumorel::plugin {

// The setting goes to localStorage, a window property and an event. Storage access may throw, so
// it has its own try and cannot stop the rest; createEvent covers engines without a CustomEvent
// constructor.
std::string keepUrlPathScript(bool enabled) {
  const std::string k = kKeepUrlPathFlagKey;
  if (enabled) {
    return "(function(){ try { localStorage.setItem('" + k +
           "', '1'); } catch (err) {} window.__oveloKeepUrlPathAfterReload = true; var evt; try { evt = new "
           "CustomEvent('LumorelKeepUrlPathAfterReload', { detail: { enabled: true } }); } catch (e) { evt = "
           "document.createEvent('CustomEvent'); evt.initCustomEvent('LumorelKeepUrlPathAfterReload', false, false, "
           "{ enabled: true }); } window.dispatchEvent(evt); })();";
  }
  return "(function(){ try { localStorage.removeItem('" + k +
         "'); } catch (err) {} delete window.__oveloKeepUrlPathAfterReload; var evt; try { evt = new "
         "CustomEvent('LumorelKeepUrlPathAfterReload', { detail: { enabled: false } }); } catch (e) { evt = "
         "document.createEvent('CustomEvent'); evt.initCustomEvent('LumorelKeepUrlPathAfterReload', false, false, { "
         "enabled: false }); } window.dispatchEvent(evt); })();";
}

namespace {

struct UrlParts {
  std::string origin;  // scheme://authority
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::optional<UrlParts> split(const std::string& url) {
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) return std::nullopt;
  auto authorityEnd = url.find_first_of("/?#", schemeEnd + 3);
  UrlParts p;
  p.origin = url.substr(0, authorityEnd);
  if (authorityEnd == std::string::npos) return p;
  std::string rest = url.substr(authorityEnd);
  // The fragment is cut before the query because a question mark after the hash belongs to the
  // fragment. "/shop?id=7#top" gives path "/shop", query "id=7" and fragment "top"; "/a#b?c" gives
  // fragment "b?c" and no query.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    p.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    p.query = rest.substr(q + 1);
    rest.resize(q);
  }
  p.path = rest;
  return p;
}

}  // namespace

std::optional<std::string> urlKeepingPath(const std::string& serverUrl, const std::string& pageUrl) {
  auto server = split(serverUrl);
  auto page = split(pageUrl);
  if (!server || !page) return std::nullopt;
  std::string url = server->origin + page->path;
  // A query that is present but empty still adds its question mark, so the page's URL ending is
  // reproduced exactly.
  if (page->query) url += "?" + *page->query;
  if (page->fragment) url += "#" + *page->fragment;
  return url;
}

}  // namespace lumorel::plugin
