// "PVR Control", the time-shift filter's page. It acts at once, as the filter's set-up calls
// do: the check box sets up and switches time-shift, the track bar seeks; there is nothing
// for Apply to write.
#include <QCheckBox>
#include <QSignalBlocker>
#include <QSlider>
#include <filesystem>
#include <optional>

#include "filter_pages.h"
#include "qtpages/qt_property_page.h"
#include "timeshift/property_page.h"

namespace qtpages {
namespace {

class TimeShiftPropertyPage final : public CQtPropertyPage {
 public:
  explicit TimeShiftPropertyPage(IUnknown* outer)
      : CQtPropertyPage("TimeShift Control Property Page", outer, u"PVR Control", {240, 140}) {}

  HRESULT OnConnect(IUnknown* unk) override {
    ComPtr<ITimeShift> ts;
    ComPtr<ITimeShift2> ts2;
    if (FAILED(unk->QueryInterface(IID_ITimeShift, ts.put_void())) ||
        FAILED(unk->QueryInterface(IID_ITimeShift2, ts2.put_void())))
      return E_NOINTERFACE;
    ts_ = ts;
    ts2_ = ts2;
    logic_.emplace(ts_.get(), ts2_.get());
    return S_OK;
  }
  HRESULT OnDisconnect() override {
    if (!ts_) return E_UNEXPECTED;
    logic_.reset();
    ts_.reset();
    ts2_.reset();
    return S_OK;
  }

 protected:
  QWidget* CreateForm(QWidget* parent) override {
    if (!logic_) return nullptr;
    auto* form = new QWidget(parent);
    auto* box = WithId(new QCheckBox("PVR", form), kIdPvrCheck);
    box->move(14, 20);
    // The box shows whether time-shift is on when the page opens.
    int on = 0;
    ts_->GetTimeShiftOn(&on);
    box->setChecked(on != 0);

    timeshift::TimeShiftPage::TrackBar bar = logic_->Activate();
    auto* slider = new QSlider(Qt::Horizontal, form);
    slider->setObjectName(kTrackBarName);
    slider->setGeometry(14, 80, 200, 39);
    slider->setRange(bar.min, bar.max);
    slider->setPageStep(bar.page);
    slider->setTickPosition(QSlider::TicksBelow);
    slider->setTickInterval(bar.max > 0 ? bar.max : 1);
    slider->setValue(bar.thumb);

    // Page steps, keys and the end of a drag seek; the values passed while dragging do not.
    QObject::connect(slider, &QSlider::valueChanged, form, [this, slider](int v) {
      if (!slider->isSliderDown()) logic_->OnTrack(v);
    });
    QObject::connect(slider, &QSlider::sliderReleased, form, [this, slider] { logic_->OnTrack(slider->value()); });
    QObject::connect(box, &QCheckBox::clicked, form, [this, box](bool checked) {
      HRESULT hr = E_FAIL;
      std::string folder = TempFolder();
      if (!checked || !folder.empty()) hr = logic_->OnCheck(checked, folder);
      if (FAILED(hr)) {
        // The filter refused (it is not stopped, or the ring could not be made): the box
        // keeps showing what is in force.
        QSignalBlocker block(box);
        box->setChecked(!checked);
      }
    });
    return form;
  }

 private:
  // The user's temporary folder (TMPDIR, else /tmp); empty when it is not a folder, so that
  // no ring is ever made relative to the root or the working folder.
  static std::string TempFolder() {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::temp_directory_path(ec);
    if (ec || p.empty() || !std::filesystem::is_directory(p, ec)) return {};
    return p.string();
  }

  ComPtr<ITimeShift> ts_;
  ComPtr<ITimeShift2> ts2_;
  std::optional<timeshift::TimeShiftPage> logic_;
};

}  // namespace

CUnknown* CreateTimeShiftPage(IUnknown* outer, HRESULT*) { return new TimeShiftPropertyPage(outer); }

}  // namespace qtpages
