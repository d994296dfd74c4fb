// The sampling-rate page: a combo box of three rates over the pin's IAMStreamConfig. The
// page connects only to a pin whose format is a wave format.
#include <QComboBox>
#include <QLabel>
#include <cstring>

#include "dshow/controls.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "pellwickprop/pellwickprop.h"
#include "qtpages/qt_property_page.h"
#include "win/debug.h"

namespace pellwick {

int EntryOfRate(unsigned long samplesPerSec) {
  if (samplesPerSec == 32000) return 2;
  if (samplesPerSec == 44100) return 1;
  return 0;
}

unsigned long RateOfEntry(int entry) {
  if (entry == 1) return 44100;
  if (entry == 2) return 32000;
  return 48000;
}

namespace {

constexpr const char* kQueryError = "Error querying the pin for the current resolution\n";

// The pin's current format, when it is a whole wave format. Frees what it read.
bool CurrentWaveFormat(IAMStreamConfig* config, WAVEFORMATEX* wave, AM_MEDIA_TYPE** keep = nullptr) {
  AM_MEDIA_TYPE* mt = nullptr;
  if (!config || FAILED(config->GetFormat(&mt)) || !mt) return false;
  const bool ok = mt->formattype == FORMAT_WaveFormatEx && mt->pbFormat && mt->cbFormat >= sizeof(WAVEFORMATEX);
  if (ok) std::memcpy(wave, mt->pbFormat, sizeof *wave);
  if (ok && keep)
    *keep = mt;
  else
    DeleteMediaType(mt);
  return ok;
}

class CAudioSamplingRatePage final : public qtpages::CQtPropertyPage {
 public:
  // Dialog 100 is 142 x 68 dialog units: about 213 x 110 pixels in an 8-point font.
  explicit CAudioSamplingRatePage(IUnknown* outer)
      : CQtPropertyPage("Audio Sampling Rate", outer, u"Audio properties", {213, 110}) {}

  HRESULT OnConnect(IUnknown* unk) override {
    ComPtr<IAMStreamConfig> config;
    if (FAILED(unk->QueryInterface(IID_IAMStreamConfig, config.put_void())) || !config) return E_NOINTERFACE;
    WAVEFORMATEX wave{};
    if (!CurrentWaveFormat(config.get(), &wave)) return E_FAIL;
    config_ = config;
    object_ = unk;
    return S_OK;
  }

  HRESULT OnDisconnect() override {
    config_.reset();
    object_.reset();
    return S_OK;
  }

  HRESULT OnApplyChanges() override {
    const unsigned long rate = RateOfEntry(combo_ ? combo_->currentIndex() : 0);
    WAVEFORMATEX wave{};
    AM_MEDIA_TYPE* mt = nullptr;
    if (!CurrentWaveFormat(config_.get(), &wave, &mt)) {
      OutputDebugStringA(kQueryError);
      return S_OK;
    }
    // Bytes per second follow the pin's own frame size (channels x sample size).
    DWORD block = wave.nBlockAlign;
    if (block == 0) block = DWORD(wave.nChannels) * ((DWORD(wave.wBitsPerSample) + 7) / 8);
    wave.nSamplesPerSec = rate;
    wave.nAvgBytesPerSec = rate * block;
    std::memcpy(mt->pbFormat, &wave, sizeof wave);
    const HRESULT hr = config_->SetFormat(mt);
    DeleteMediaType(mt);
    return hr;
  }

 protected:
  QWidget* CreateForm(QWidget* parent) override {
    WAVEFORMATEX wave{};
    if (!CurrentWaveFormat(config_.get(), &wave)) {
      OutputDebugStringA(kQueryError);
      return nullptr;
    }
    auto* form = new QWidget(parent);
    form->resize(m_size.cx, m_size.cy);
    auto* label = new QLabel("Audio Sampling Rate:", form);
    label->setGeometry(22, 23, 114, 13);
    combo_ = WithId(new QComboBox(form), kIdRateCombo);
    combo_->setGeometry(19, 44, 171, 22);
    combo_->addItems({"48 kHz", "44.1 kHz", "32 kHz"});
    combo_->setCurrentIndex(EntryOfRate(wave.nSamplesPerSec));
    m_bDirty = false;
    QObject::connect(combo_, &QComboBox::currentIndexChanged, form, [this](int) { SetDirty(); });
    return form;
  }

 private:
  ComPtr<IAMStreamConfig> config_;
  ComPtr<IUnknown> object_;
  QComboBox* combo_ = nullptr;  // owned by the form
};

}  // namespace
}  // namespace pellwick

CUnknown* CreateAudioSamplingRatePage(IUnknown* outer, HRESULT*) {
  return new pellwick::CAudioSamplingRatePage(outer);
}
