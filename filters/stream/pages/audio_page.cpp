// "Properties", the page of the VIVA audio decoder (over IHdtvAudioControl) and, over IAudioDec,
// of the older AC-3 decoder and the audio information filter: the speaker mode chosen with
// radio buttons and written by Apply, and what the input stream is.
#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>
#include <cstring>

#include "ac3dec2/velmo_ac3dec2.h"
#include "dshow/mediatype.h"
#include "filter_pages.h"
#include "qtpages/qt_property_page.h"
#include "viva/velmo_hdtv_audio.h"

namespace qtpages {

// Describes the first input pin and looks at no other. Any failure on the way, an unconnected pin
// included, ends with the defaults: empty format, 0 channels and 0 Hz.
AudioStreamInfo ReadInputStreamInfo(IUnknown* filter) {
  AudioStreamInfo info;
  ComPtr<IBaseFilter> f;
  ComPtr<IEnumPins> pins;
  if (!filter || FAILED(filter->QueryInterface(IID_IBaseFilter, f.put_void())) || FAILED(f->EnumPins(pins.put())))
    return info;
  for (;;) {
    ComPtr<IPin> pin;
    ULONG got = 0;
    if (pins->Next(1, pin.put(), &got) != S_OK || got != 1) break;
    PIN_DIRECTION dir;
    if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_INPUT) continue;
    AM_MEDIA_TYPE mt{};
    if (FAILED(pin->ConnectionMediaType(&mt))) break;
    const GUID& sub = mt.subtype;
    // The subtypes are tried before the major type, because an AC-3 or MPEG type can have the
    // major type Audio too and would otherwise be shown as AAC.
    if (sub == MEDIASUBTYPE_DOLBY_AC3)
      info.format = "Dolby AC3";
    else if (sub == MEDIASUBTYPE_MPEG2_AUDIO)
      info.format = "MPEG2 Audio";
    else if (sub == MEDIASUBTYPE_MPEG1Payload || sub == MEDIASUBTYPE_MPEG1Audio || sub == MEDIASUBTYPE_MPEG1AudioPayload ||
             sub == MEDIASUBTYPE_MPEG1Packet)
      info.format = "MPEG1 Audio";
    else if (mt.majortype == MEDIATYPE_Audio)
      info.format = "AAC";  // the builds that take other audio subtypes take them as AAC
    // The format block is outside data: read only when it is whole.
    if (mt.formattype == FORMAT_WaveFormatEx && mt.pbFormat && mt.cbFormat >= sizeof(WAVEFORMATEX)) {
      // Copied out rather than cast, since the block is a plain byte buffer that promises no
      // alignment for the structure.
      WAVEFORMATEX w;
      std::memcpy(&w, mt.pbFormat, sizeof w);
      info.channels = w.nChannels;
      info.rate = static_cast<int>(w.nSamplesPerSec);
    }
    // The connection type came with its own copy of the format block, which the caller has to
    // free.
    FreeMediaType(mt);
    break;
  }
  return info;
}

// For example (2, 6, 5, 1) gives "5.1 ch", (8, 6, 5, 1) gives "6 ch" and (2, 2, -1, 0) gives "2
// ch". An nfchans of 0 counts as reported and gives "0 ch".
std::string ChannelText(int outMode, int inChannels, int nfchans, int lfeon) {
  if (outMode == 8 || nfchans < 0) return std::to_string(inChannels) + " ch";
  if (lfeon > 0) return std::to_string(nfchans) + "." + std::to_string(lfeon) + " ch";
  return std::to_string(nfchans) + " ch";
}

namespace {

struct ModeButton {
  int id;
  int mode;
  const char* text;
};
// One table serves for making the buttons, for finding the button of a mode and for finding the
// mode of a clicked button. Its order is the order on the form.
constexpr ModeButton kModes[] = {
    {kIdStereo, 2, "2 speaker mode (stereo)"},
    {kIdFourSpeakers, 6, "4 speaker mode"},
    {kIdSixSpeakers, 7, "6 speaker mode (5.1 channel)"},
    {kIdSpdif, 8, "Enable S/PDIF output"},
};

// Stereo doubles as the fallback: mode 2 and any mode missing from the table both end at its
// button.
int ButtonForMode(int mode) {
  for (const ModeButton& b : kModes)
    if (b.mode == mode && b.id != kIdStereo) return b.id;
  return kIdStereo;
}

// `Control` is IHdtvAudioControl or IAudioDec: the same first methods in the same order.
template <class Control>
class AudioDecoderPage final : public CQtPropertyPage {
 public:
  AudioDecoderPage(const char* name, IUnknown* outer) : CQtPropertyPage(name, outer, u"Properties", {390, 170}) {}

  HRESULT OnConnect(IUnknown* unk) override {
    ComPtr<Control> control;
    if (FAILED(unk->QueryInterface(iid_of<Control>, control.put_void()))) return E_NOINTERFACE;
    control_ = control;
    // Kept beside the control interface because the stream information is read through the
    // object's pins, which need IBaseFilter.
    object_ = unk;
    return S_OK;
  }
  HRESULT OnDisconnect() override {
    if (!control_) return E_UNEXPECTED;
    control_.reset();
    object_.reset();
    return S_OK;
  }
  HRESULT OnApplyChanges() override {
    if (!control_) return E_UNEXPECTED;
    HRESULT hr = control_->SetAudioOutMode(selected_);
    // The new mode counts as the filter's only once the filter has accepted it; after a refusal
    // mode_ still holds the old one.
    if (SUCCEEDED(hr)) mode_ = selected_;
    return hr;
  }

 protected:
  QWidget* CreateForm(QWidget* parent) override {
    if (!control_) return nullptr;
    // Starts as stereo, in case the call below fails without writing a mode.
    int32_t mode = 2;
    control_->GetAudioOutMode(&mode);
    mode_ = selected_ = mode;

    auto* form = new QWidget(parent);
    auto* layout = new QVBoxLayout(form);
    auto* out = WithId(new QGroupBox("Oupput Channel", form), kIdOutputGroup);
    auto* out_layout = new QVBoxLayout(out);
    auto* group = new QButtonGroup(out);
    for (const ModeButton& b : kModes) {
      auto* radio = WithId(new QRadioButton(b.text, out), b.id);
      // Four speakers cannot be chosen by the user, yet the button can still be shown checked when
      // the filter is already in mode 6.
      radio->setEnabled(b.id != kIdFourSpeakers);
      // The control identifier is also the identifier within the group, so idClicked delivers a
      // value that can be looked up in kModes.
      group->addButton(radio, b.id);
      out_layout->addWidget(radio);
    }
    // idClicked follows user clicks and not setChecked, so showing the current mode does not mark
    // the page as changed.
    group->button(ButtonForMode(mode))->setChecked(true);

    auto* info_box = WithId(new QGroupBox("Audio Stream Info", form), kIdInfoGroup);
    auto* grid = new QGridLayout(info_box);
    auto row = [&](int r, int label_id, const char* label, int edit_id) {
      grid->addWidget(WithId(new QLabel(label, info_box), label_id), r, 0);
      auto* edit = WithId(new QLineEdit(info_box), edit_id);
      edit->setReadOnly(true);
      grid->addWidget(edit, r, 1);
      return edit;
    };
    auto* format = row(0, kIdFormatLabel, "Audio Format", kIdFormatText);
    auto* channels = row(1, kIdChannelsLabel, "Num Channels", kIdChannelText);
    auto* rate = row(2, kIdRateLabel, "Sampling Rate", kIdRateText);
    layout->addWidget(out);
    layout->addWidget(info_box);

    AudioStreamInfo info = ReadInputStreamInfo(object_.get());
    format->setText(QString::fromStdString(info.format));
    channels->setText(QString::fromStdString(Channels(info)));
    rate->setText(QString("%1 Hz").arg(info.rate));

    // The form is the context object, so the connection ends with it and the captured channel
    // field is not used after the form is gone. A click records the mode and leaves the writing to
    // Apply.
    QObject::connect(group, &QButtonGroup::idClicked, form, [this, channels](int id) {
      for (const ModeButton& b : kModes)
        if (b.id == id) selected_ = b.mode;
      // Channels goes by mode_, the applied mode, so a mode that is merely selected does not yet
      // change which count is shown. The refresh picks up a syncframe decoded since the form was
      // made.
      channels->setText(QString::fromStdString(Channels(ReadInputStreamInfo(object_.get()))));
      SetDirty();
    });
    return form;
  }

 private:
  std::string Channels(const AudioStreamInfo& info) {
    // A filter that reports no AC-3 syncframe leaves the values as they are.
    int32_t nfchans = -1, lfeon = 0;
    control_->GetStreamInfo(6, &nfchans);
    control_->GetStreamInfo(7, &lfeon);
    return ChannelText(mode_, info.channels, nfchans, lfeon);
  }

  ComPtr<Control> control_;
  ComPtr<IUnknown> object_;
  int32_t mode_ = 2;      // the filter's speaker mode
  int32_t selected_ = 2;  // the mode Apply writes
};

}  // namespace

CUnknown* CreateVivaAudioPage(IUnknown* outer, HRESULT*) {
  return new AudioDecoderPage<IHdtvAudioControl>("Velmo VIVA Audio Decoder(BDA) PropertyPage", outer);
}

CUnknown* CreateAc3DecoderPage(IUnknown* outer, HRESULT*) {
  return new AudioDecoderPage<IAudioDec>("Velmo AC3 Decoder PropertyPage", outer);
}

}  // namespace qtpages
