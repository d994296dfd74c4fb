/*
 * Shows the ring as a track bar whose upper end is live, and sets up or ends time-shift from a
 * check box.
 */
#include "timeshift/property_page.h"

#include <algorithm>

namespace timeshift {

TimeShiftPage::TrackBar TimeShiftPage::Activate() {
  int buffered = 0, play = 0;
  ts2_->GetBufferedTime(&buffered);
  ts2_->GetPlayPosition(&play);
  bar_.min = 0;
  bar_.max = std::clamp(buffered, 0, 0xFFFF);
  bar_.page = bar_.max / 10;
  // Play counts back from live: 60000 ms buffered with play at -5000 puts the thumb at 55000, and
  // OnTrack turns 55000 back into -5000.
  bar_.thumb = std::clamp(bar_.max + play, 0, bar_.max);
  return bar_;
}

void TimeShiftPage::OnTrack(int value) {
  value = std::clamp(value, bar_.min, bar_.max);
  if (value == bar_.thumb) return;
  bar_.thumb = value;
  ts2_->SetPosition(value - bar_.max);
}

HRESULT TimeShiftPage::OnCheck(bool checked, const std::string& tempFolder) {
  if (!checked) return ts_->SetTimeShiftOn(0);
  HRESULT hr = ts_->SetBufferPath(tempFolder.c_str());
  if (SUCCEEDED(hr)) hr = ts_->SetBufferSeconds(kPageSeconds);
  if (SUCCEEDED(hr)) hr = ts_->SetTimeShiftOn(1);
  return hr;
}

}  // namespace timeshift
