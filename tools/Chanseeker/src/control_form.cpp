#include "control_form.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>

#include "gui/message_box.h"

namespace vantra::chanseeker {
namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
const char* ColorName(GaugeColor c) {
  switch (c) {
    case GaugeColor::Red: return "red";
    case GaugeColor::Blue: return "blue";
    case GaugeColor::Lime: return "lime";
  }
  return "red";
}
constexpr UINT kEngineEventMessage = 3024;
}  // namespace

ControlForm::ControlForm(shell::TPvr& pvr)
    : gui::Form("TControlForm", Text(50020)), pvr_(pvr), checker_(pvr) {
  setWindowTitle(Q(Text(50020)));
  resize(583, 364);
  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel(Q(Text(50021)), this), 0, 0);
  channel_combo = new QComboBox(this);
  grid->addWidget(channel_combo, 0, 1);
  ch_updown = new QSpinBox(this);
  ch_updown->setRange(0, 10000);
  ch_updown->setWrapping(true);
  ch_updown->setValue(14);
  grid->addWidget(ch_updown, 0, 2);
  auto* signal = new QGroupBox(Q(Text(50022)), this);
  auto* radios = new QHBoxLayout(signal);
  catv = new QRadioButton(Q(Text(50023)), signal);
  air = new QRadioButton(Q(Text(50024)), signal);
  radios->addWidget(catv);
  radios->addWidget(air);
  grid->addWidget(signal, 1, 0, 1, 3);
  scan_button = new QPushButton(this);
  default_button = new QPushButton(Q(Text(50026)), this);
  strength_button = new QPushButton(this);
  grid->addWidget(scan_button, 2, 0);
  grid->addWidget(default_button, 2, 1);
  grid->addWidget(strength_button, 2, 2);
  grid->addWidget(new QLabel(Q(Text(50027)), this), 3, 0);
  gauge = new QProgressBar(this);
  gauge->setRange(0, 100);
  grid->addWidget(gauge, 3, 1, 1, 2);
  snr_edit = new QLineEdit(this);
  snr_edit->setReadOnly(true);
  QFont big("Monospace", 20);
  big.setStyleHint(QFont::TypeWriter);
  snr_edit->setFont(big);
  grid->addWidget(snr_edit, 4, 1);
  grid->addWidget(new QLabel("dB", this), 4, 2);
  grid->addWidget(new QLabel("Country", this), 5, 0);
  country_edit = new QLineEdit(this);
  country_edit->setReadOnly(true);
  grid->addWidget(country_edit, 5, 1, 1, 2);
  status_bar = new QLabel(this);
  status_bar->setAutoFillBackground(true);
  grid->addWidget(status_bar, 6, 0, 1, 3);

  checker_.ShowMessage = [this](const std::string& text, const std::string& caption) {
    MessageBox(Handle(), text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
  };
  SetMessageHandler(kEngineEventMessage, [this](WPARAM, LPARAM) -> LRESULT {
    pvr_.Event();
    return 0;
  });
  connect(channel_combo, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (refreshing_) return;
    checker_.ChannelComboChange(i);
    Refresh();
  });
  connect(ch_updown, &QSpinBox::valueChanged, this, [this](int v) {
    checker_.ChUpDownClick(v);
    Refresh();
  });
  connect(air, &QRadioButton::toggled, this, [this](bool on) {
    if (refreshing_) return;
    checker_.SignalRadiosClick(on);
    Refresh();
  });
  connect(scan_button, &QPushButton::clicked, this, [this] {
    checker_.ScanChButtonClick();
    poll_timer.SetInterval(pvr_.PollInterval() ? pvr_.PollInterval() : 1000);
    Refresh();
  });
  connect(default_button, &QPushButton::clicked, this, [this] {
    checker_.DefaultChButtonClick();
    Refresh();
  });
  connect(strength_button, &QPushButton::clicked, this, [this] {
    checker_.StrengthButtonClick();
    Refresh();
  });
  status_timer.SetInterval(500);
  status_timer.OnTimer = [this] {
    checker_.StatusTimerTimer();
    Refresh();
  };
  poll_timer.SetInterval(1000);
  poll_timer.OnTimer = [this] {
    pvr_.PollTimer();
    if (pvr_.PollInterval() && poll_timer.Interval() != pvr_.PollInterval()) poll_timer.SetInterval(pvr_.PollInterval());
    Refresh();
  };
}

ControlForm::~ControlForm() {
  status_timer.SetEnabled(false);
  poll_timer.SetEnabled(false);
  checker_.SaveSettings();
}

bool ControlForm::Start() {
  const bool ok = checker_.Create(Handle());
  if (ok) poll_timer.SetEnabled(true);
  Refresh();
  return ok;
}

void ControlForm::Refresh() {
  refreshing_ = true;
  channel_combo->clear();
  for (const auto& c : checker_.combo) channel_combo->addItem(Q(c));
  channel_combo->setCurrentIndex(checker_.combo_index);
  (checker_.air ? air : catv)->setChecked(true);
  air->setEnabled(checker_.air_choice_enabled);
  catv->setEnabled(checker_.air_choice_enabled);
  scan_button->setText(Q(checker_.scan_button));
  strength_button->setText(Q(checker_.strength_button));
  scan_button->setEnabled(checker_.scan_enabled);
  strength_button->setEnabled(checker_.strength_enabled);
  default_button->setEnabled(checker_.default_enabled);
  gauge->setValue(checker_.gauge);
  gauge->setStyleSheet(QString("QProgressBar::chunk { background: %1; }").arg(ColorName(checker_.gauge_color)));
  snr_edit->setText(Q(checker_.snr));
  country_edit->setText(Q(checker_.country_name));
  status_bar->setText(Q(checker_.status.empty() ? checker_.last_error : checker_.status));
  status_bar->setStyleSheet(checker_.status_color == StatusColor::Aqua ? "background: aqua;" : "");
  if (checker_.timer_enabled != status_timer.Enabled()) {
    status_timer.SetInterval(1000);
    status_timer.SetEnabled(checker_.timer_enabled);
  }
  refreshing_ = false;
}

}  // namespace vantra::chanseeker
