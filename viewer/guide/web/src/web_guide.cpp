/*
 * Drives the guide's requests and passes their answers to the importer. ProbeInternet must succeed
 * first, since the other requests are sent only while connected_ is set; the day list comes next,
 * because LoadGuideDays compares stored versions with it. Days are loaded one at a time: the
 * callback in LoadDay imports the answer and calls LoadDay for the following day.
 */
#include "web/web_guide.h"

#include "settings/pvr_registry.h"

#include <cmath>
#include <cstdio>

#include "schedule/codes.h"

namespace vantra::guide::web {

WebGuideOptions ReadWebGuideOptions() {
  const settings::TPvrRegistry data(HKEY_CURRENT_USER, settings::kDataKey);
  WebGuideOptions o;
  o.enable_internet = data.ReadInteger("EnableInternet", 0) == 1 && data.ReadInteger("UseStreamingEpg", 0) == 0;
  o.serial = data.ReadString("SerialNumber", "");
  o.http.host = data.ReadString("WebGuideHost", "");
  const int32_t timeout = data.ReadInteger("WebGuideTimeout", 5000);
  // Out-of-range values are replaced, not clamped: 200 and 70000 both give 5000.
  o.http.timeout_ms = timeout >= 500 && timeout <= 60000 ? timeout : 5000;
  return o;
}

TWebGuide::TWebGuide(WebGuideOptions options, schedule::GuideQueries& queries, TGuideImport& import, Message error,
                     Message log)
    : o_(std::move(options)),
      q_(queries),
      import_(import),
      error_(std::move(error)),
      log_(std::move(log)),
      client_(std::make_unique<TWebGuideClient>(o_.http)) {}

void TWebGuide::ProbeInternet(std::function<void(bool)> done) {
  // Cleared first, so other requests stay off until the probe has answered.
  connected_ = false;
  if (!o_.enable_internet) return done(false);
  auto fail = [this, done] {
    error_("Internet connection failed!");
    done(false);
  };
  if (!client_->Probe([this, done, fail](const FetchResult& r) {
        connected_ = r.ok;
        if (!r.ok) {
          log_("web guide probe: " + r.error);
          return fail();
        }
        done(true);
      }))
    fail();
}

void TWebGuide::FetchProgramInformation(TDateTime day, std::function<void()> done) {
  if (!connected_) return done();
  // Cleared before the request, so after a failure no day counts as current and LoadDay asks again
  // for those from today on.
  day_list_.clear();
  const std::string url = MakeProgramInformationUrl(client_->BaseUrl(), schedule::DateToCode(day));
  if (!client_->Fetch(url, [this, done](const FetchResult& r) {
        if (!r.ok) log_("web guide day list: " + r.error);
        if (r.ok && IsGuideResponseOk(r.text)) day_list_ = ParseDayList(r.text);
        done();
      }))
    done();
}

bool TWebGuide::IsDayVersionCurrent(TDateTime day) {
  const auto stored = q_.ReadDayVersion(day);
  if (!stored) return false;
  const std::string code = schedule::DateToCode(day);
  for (const auto& e : day_list_)
    if (e.valid && e.date == code && e.version == *stored) return true;
  return false;
}

void TWebGuide::LoadGuideDays(int n, TDateTime first, TDateTime today, std::function<void(bool)> done) {
  LoadDay(n, std::floor(first), 0, std::floor(today), std::move(done));
}

void TWebGuide::LoadDay(int n, TDateTime first, int k, TDateTime today, std::function<void(bool)> done) {
  for (; k < n; ++k) {
    const TDateTime d = first + k;
    // A past day is loaded only when it has no stored version; from today on the stored version
    // must equal the listed one.
    const bool needed = !q_.ReadDayVersion(d) || (d >= today && !IsDayVersionCurrent(d));
    if (needed && o_.enable_internet && connected_) break;
  }
  // Days passed over, even for want of a connection, still end in done(true). With first at day
  // 100 and n = 3, last_data_date_ becomes at least 102.
  if (k >= n) {
    last_data_date_ = std::max(last_data_date_, first + n - 1);
    return done(true);
  }
  const TDateTime d = first + k;
  const std::string url = MakeGuideDayUrl(client_->BaseUrl(), schedule::DateToCode(d), o_.serial);
  const bool sent = client_->Fetch(url, [this, n, first, k, today, d, done](const FetchResult& r) {
    if (!r.ok) {
      log_("web guide day " + schedule::DateToCode(d) + ": " + r.error);
      return done(false);
    }
    // An answer such as "0/" is not a failure here: the day is passed over and loading goes on.
    if (IsGuideResponseOk(r.text)) {
      const ImportResult res = import_.ApplyGuideDayText(r.text, 0, true, today);
      if (!res.error.empty()) log_("web guide day " + schedule::DateToCode(d) + ": " + res.error);
      // The count is also 0 when the block was refused, so that case ends the run too.
      if (res.count == 0) {
        if (n == 1) {
          const auto c = schedule::DecodeDateTime(d);
          char text[96];
          std::snprintf(text, sizeof text, "No TV program infos are found on %d/ %d/ %d/!", c.year, c.month, c.day);
          error_(text);
        }
        return done(false);
      }
      import_.ReAddRepeatingMarks(d, today);
    }
    LoadDay(n, first, k + 1, today, done);
  });
  if (!sent) done(false);
}

void TWebGuide::ApplyServerMarks(std::function<void(bool)> done) {
  if (!o_.enable_internet || !connected_) return done(false);
  if (!client_->Fetch(MakePrerecordUrl(client_->BaseUrl(), o_.serial), [this, done](const FetchResult& r) {
        if (!r.ok) log_("web guide marks: " + r.error);
        // No store is passed, so overlapped reservations keep their marks. False can also mean the
        // list was the same as the last one applied.
        done(r.ok && import_.ApplyServerMarks(r.text));
      }))
    done(false);
}

}  // namespace vantra::guide::web
