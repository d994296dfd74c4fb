// The web guide client on Qt Network. The guide service is outside the system: its host is a
// setting, empty by default, and with no host nothing is sent anywhere. Requests never block
// the window: the answer arrives through a callback on the GUI thread. Each request has a
// time-out on the platform clock, a cap on the body, refuses redirects to another host, and
// runs over HTTPS unless the host setting names plain "http://".
#pragma once

#include <QObject>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "web/parsers.h"

class QNetworkAccessManager;

namespace vantra::guide::web {

struct WebGuideSettings {
  std::string host;  // "guide.example", "https://guide.example:8443", "http://127.0.0.1:8080"
  int timeout_ms = 5000;
  size_t body_cap = kMaxBodyBytes;
};

struct FetchResult {
  bool ok = false;
  int status = 0;     // HTTP status, 0 when none arrived
  std::string text;   // UTF-8 body when ok
  std::string error;  // why not ok, for the log
};

class TWebGuideClient : public QObject {
 public:
  explicit TWebGuideClient(WebGuideSettings settings, QObject* parent = nullptr);
  ~TWebGuideClient() override;

  // "scheme://host[:port]" of the setting; "" when the setting is empty or names another
  // scheme (then nothing is ever sent).
  std::string BaseUrl() const;
  // Starts a GET of `url` (which must lie on the host of the setting); false, with nothing
  // sent and `done` not called, when it does not.
  bool Fetch(const std::string& url, std::function<void(const FetchResult&)> done);
  // Reaches the host itself: ok when any HTTP answer arrives from it.
  bool Probe(std::function<void(const FetchResult&)> done);
  // Requests running.
  int Pending() const { return pending_; }

 private:
  bool Start(const std::string& url, bool probe, std::function<void(const FetchResult&)> done);

  WebGuideSettings settings_;
  QNetworkAccessManager* net_;
  int pending_ = 0;
};

}  // namespace vantra::guide::web
