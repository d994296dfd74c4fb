/*
 * Sends GET requests to one configured host and hands the answer, decoded to UTF-8, to a callback.
 * Fetch and Probe both go through Start, which checks the target against the host's origin, then
 * lets a timer and the reply's signals watch the transfer. The time-out and the size cap end a
 * request by aborting the reply, so success and failure meet in the finished handler. A false
 * return means nothing was sent and the callback will not run.
 */
#include "web/client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "gui/form.h"
#include "web/text.h"

namespace vantra::guide::web {

namespace {

// A host with no scheme is taken as https. Other schemes, a missing host name or user information
// in the URL give an empty QUrl, which callers read as no usable host.
QUrl BaseOf(const std::string& host) {
  if (host.empty()) return {};
  QString h = QString::fromStdString(host);
  if (!h.contains("://")) h = "https://" + h;
  QUrl u(h, QUrl::StrictMode);
  if (!u.isValid() || u.host().isEmpty() || (u.scheme() != "https" && u.scheme() != "http") ||
      !u.userInfo().isEmpty())
    return {};
  return u;
}

// A port left out counts as the scheme's default, so https with no port and https with port 443
// are the same origin.
bool SameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(a.scheme() == "https" ? 443 : 80) == b.port(b.scheme() == "https" ? 443 : 80);
}

}  // namespace

TWebGuideClient::TWebGuideClient(WebGuideSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), net_(new QNetworkAccessManager(this)) {
  net_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

TWebGuideClient::~TWebGuideClient() = default;

// Keeps scheme, host and port and drops a path or query in the setting, so request paths are
// appended to a bare origin.
std::string TWebGuideClient::BaseUrl() const {
  const QUrl u = BaseOf(settings_.host);
  if (u.isEmpty()) return "";
  QUrl base;
  base.setScheme(u.scheme());
  base.setHost(u.host());
  if (u.port() != -1) base.setPort(u.port());
  return base.toString().toStdString();
}

bool TWebGuideClient::Fetch(const std::string& url, std::function<void(const FetchResult&)> done) {
  return Start(url, false, std::move(done));
}

bool TWebGuideClient::Probe(std::function<void(const FetchResult&)> done) {
  const std::string base = BaseUrl();
  return !base.empty() && Start(base + "/", true, std::move(done));
}

bool TWebGuideClient::Start(const std::string& url, bool probe, std::function<void(const FetchResult&)> done) {
  const QUrl base = BaseOf(settings_.host);
  const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
  if (base.isEmpty() || !target.isValid() || !SameOrigin(base, target)) return false;

  QNetworkRequest request(target);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  request.setMaximumRedirectsAllowed(3);
  QNetworkReply* reply = net_->get(request);
  ++pending_;

  struct State {
    QByteArray body;
    std::string error;
    bool finished = false;
    std::unique_ptr<gui::FormTimer> timer = std::make_unique<gui::FormTimer>();
  };
  auto state = std::make_shared<State>();
  const size_t cap = settings_.body_cap;
  // Abort makes the reply emit finished, where the result is delivered; the first reason is kept.
  auto fail = [reply, state](std::string why) {
    if (state->error.empty()) state->error = std::move(why);
    reply->abort();
  };
  state->timer->SetInterval(static_cast<UINT>(std::max(1, settings_.timeout_ms)));
  state->timer->OnTimer = [fail, state] {
    state->timer->SetEnabled(false);
    fail("no answer within the time-out");
  };
  state->timer->SetEnabled(true);

  // A declared length above the cap stops the transfer early; the count in readyRead covers
  // answers that declare none.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, fail, cap] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toULongLong() > cap) fail("body above the size cap");
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, fail, state, cap] {
    const QByteArray chunk = reply->readAll();
    if (static_cast<size_t>(state->body.size()) + static_cast<size_t>(chunk.size()) > cap) {
      fail("body above the size cap");
      return;
    }
    state->body += chunk;
  });
  QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, state, done, probe, cap] {
    state->timer->SetEnabled(false);
    FetchResult r;
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (state->error.empty() && reply->error() == QNetworkReply::NoError) {
      // Bytes still buffered when the reply finishes count against the same cap.
      const QByteArray rest = reply->readAll();
      if (static_cast<size_t>(state->body.size()) + static_cast<size_t>(rest.size()) > cap)
        state->error = "body above the size cap";
      else
        state->body += rest;
    }
    if (!state->error.empty()) {
      r.error = state->error;
    } else if (probe) {
      // A probe asks whether the host answers, so a 404 counts as success; status 0 means no HTTP
      // answer came.
      r.ok = r.status != 0;
      if (!r.ok) r.error = reply->errorString().toStdString();
    } else if (reply->error() != QNetworkReply::NoError) {
      r.error = r.status != 0 ? "HTTP status " + std::to_string(r.status) : reply->errorString().toStdString();
    } else if (r.status != 200) {
      r.error = "HTTP status " + std::to_string(r.status);
    } else {
      const std::string charset = CharsetOf(reply->header(QNetworkRequest::ContentTypeHeader).toString().toStdString());
      auto text = DecodeBody(std::string_view(state->body.constData(), static_cast<size_t>(state->body.size())), charset);
      if (text) {
        r.ok = true;
        r.text = std::move(*text);
      } else {
        r.error = "body not in its character set";
      }
    }
    --pending_;
    // The reply is still emitting its signal here, so it is deleted later from the event loop. The
    // callback runs last because it may start the next request.
    reply->deleteLater();
    if (done) done(r);
  });
  return true;
}

}  // namespace vantra::guide::web
