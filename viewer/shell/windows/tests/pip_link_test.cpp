// Picture in picture against the stand-in engine: a dependent second binding on the other
// device renders into a panel at its corner, the swap runs over its watchdog steps, one device
// switches the engine's multiview instead (and gives up when the engine refuses).
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QWidget>
#include <cstring>

#include "fake_engine_fixture.h"
#include "gui/application.h"
#include "channel_blocks.h"
#include "settings/channel_codes.h"
#include "shell/pip_link.h"

using namespace vantra::shell;

namespace {
int g_argc = 1;
char g_name[] = "shell_pip_test";
char* g_argv[] = {g_name, nullptr};

class PipLinkTest : public FakeEngineFixture {
 protected:
  gui::Application app{g_argc, g_argv, gui::Platform::Offscreen};
  TPvr main;
  TChManager tv;
  IShellHost host;
  std::unique_ptr<TShellCore> core;
  QWidget video;
  std::vector<uint32_t> createWords;

  void SetUp() override {
    FakeEngineFixture::SetUp();
    int32_t instances = 0;
    e_->script = [this, instances](int32_t, int32_t command, intptr_t param) mutable -> std::optional<int32_t> {
      if (command == pvr::PVR_CREATE) createWords.push_back(reinterpret_cast<const pvr::PvrCreateRecord*>(param)->createWord);
      if (command == pvr::PVR_GET_INSTANCE) {
        *reinterpret_cast<int32_t*>(param) = instances++;
        return 0;
      }
      return std::nullopt;
    };
    // The engine's signal as the host's tuning signal: cable (0).
    e_->Prop<int32_t>(prop::SignalType, 0);
    ASSERT_EQ(main.Activate(), 0);
    core = std::make_unique<TShellCore>(main, tv, host);
    video.resize(720, 405);
    video.show();
  }
  // The last value written to a property (4 bytes), by the binding of `index`.
  std::optional<int32_t> Written(uint32_t id, int32_t index = -1) const {
    std::optional<int32_t> v;
    for (const auto& c : e_->calls)
      if (c.command == pvr::PVR_SET_INFO && c.id == id && (index < 0 || c.index == index) && c.payload.size() >= 4) {
        int32_t x = 0;
        std::memcpy(&x, c.payload.data(), 4);
        v = x;
      }
    return v;
  }
  // The engine's device list: each device's capability word (bit 1 digital, 2 analog, 16 QAM).
  void DeviceCaps(std::initializer_list<uint32_t> caps) {
    std::vector<uint8_t> b(520, 0);
    const uint32_t n = static_cast<uint32_t>(caps.size());
    std::memcpy(b.data(), &n, 4);
    size_t at = 8;
    for (const uint32_t c : caps) {
      std::memcpy(b.data() + at + 12, &c, 4);
      at += 32;
    }
    e_->props[0xA000021A] = b;
  }
  std::vector<std::string> Captions(const std::vector<TMenuItem>& m) {
    std::vector<std::string> out;
    for (const auto& i : m) out.push_back(i.caption);
    return out;
  }
};

// A multiplex of services: programme, type, modulation and name each.
struct Service {
  int program;
  uint8_t type, modulation;
  const char* name;
};
void AddMultiplex(TChManager& t, int32_t code, int major, std::initializer_list<Service> services) {
  VirtualChannelBlock b = Multiplex(major, {});
  for (const Service& s : services) {
    auto& e = b.entries[b.count++];
    e.major = static_cast<uint16_t>(major);
    e.minor = static_cast<uint16_t>(s.program);
    e.program_number = static_cast<uint16_t>(s.program);
    e.service_type = s.type;
    e.modulation = s.modulation;
    std::snprintf(e.name, sizeof e.name, "%s", s.name);
  }
  t.SetRfChannel(code, b);
}

}  // namespace

TEST_F(PipLinkTest, SecondDeviceRendersIntoTheCornerPanelAndStops) {
  main.SetAspectRatio(2);  // the main picture at 16:9: the PIP starts so
  TPipLink pip(main, *core, tv, &video);
  EXPECT_FALSE(pip.StartPip());  // one device: no second binding
  EXPECT_EQ(pip.Sub(), nullptr);
  pip.Devices = 2;
  // The PIP starts on the last channel of the main signal.
  core->SetStartChannel(5008, 3);
  core->RememberLastChannel(5006, 1);
  ASSERT_TRUE(pip.StartPip());
  ASSERT_NE(pip.Sub(), nullptr);
  EXPECT_EQ(pip.SubDeviceIndex, 1);
  // The second binding is dependent (bit 28 of its create word).
  ASSERT_EQ(createWords.size(), 2u);
  EXPECT_EQ(createWords[0] >> 28, 0u);
  EXPECT_EQ(createWords[1] >> 28, 1u);
  // Normal size, 16:9, bottom-right: 255 x 135 with 10-pixel margins.
  EXPECT_EQ(pip.Panel()->geometry(), QRect(455, 260, 255, 135));
  EXPECT_TRUE(pip.Panel()->isVisible());
  EXPECT_EQ(pip.PipChannel(), (TPipToggle::Channel{5006, 1}));
  EXPECT_EQ(Written(prop::AudioMixerMute, 1), 1);  // the PIP is silent
  EXPECT_EQ(Written(prop::AspectRatio, 1), 2);     // the main picture's aspect

  // A resized video window lays the panel out again.
  video.resize(1280, 720);
  pip.Pump();
  EXPECT_EQ(pip.Panel()->geometry(), QRect(1280 - 454 - 10, 720 - 252 - 10, 454, 252));
  // The strip's buttons: another corner at the same size, then the next size; four steps of
  // the position come back to the corner.
  pip.NextPosition();
  EXPECT_NE(pip.Panel()->geometry().topLeft(), QPoint(1280 - 454 - 10, 720 - 252 - 10));
  EXPECT_EQ(pip.Panel()->geometry().size(), QSize(454, 252));
  for (int i = 0; i < 3; ++i) pip.NextPosition();
  EXPECT_EQ(pip.Panel()->geometry(), QRect(1280 - 454 - 10, 720 - 252 - 10, 454, 252));
  const int size = pip.Size;
  pip.NextSize();
  EXPECT_EQ(pip.Size, NextPipSize(size));
  EXPECT_NE(pip.Panel()->geometry().size(), QSize(454, 252));

  pip.StopPip();
  EXPECT_EQ(pip.Sub(), nullptr);
  EXPECT_FALSE(pip.IsPipOn());
  EXPECT_FALSE(pip.Panel()->isVisible());
}

// The second binding is readied with the settings' part and the main binding's file size,
// takes its device's sound input, and gets the settings' picture values once it plays; a
// stopped PIP gets none on a new layout.
TEST_F(PipLinkTest, SecondBindingTakesTheSettingsAndThePictureValuesWhilePlaying) {
  auto base = e_->script;
  e_->script = [this, base](int32_t i, int32_t c, intptr_t p) mutable -> std::optional<int32_t> {
    if (c == pvr::PVR_PLAY) e_->motion = 1;
    if (c == pvr::PVR_STOP) e_->motion = 0;
    return base(i, c, p);
  };
  main.SetRecMbytesPerFile(700);
  TPipLink pip(main, *core, tv, &video);
  pip.Devices = 2;
  std::vector<int> readied;
  int pictures = 0;
  pip.ConfigureBinding = [&readied](TPvr& b, int device) {
    readied.push_back(device);
    b.SetAnalogDeinterlace(anaDeinterlaceSharp);
  };
  pip.PictureSettings = [&pictures](TPvr& b) {
    ++pictures;
    b.SetBrightness(77);
  };
  pip.DeviceMixerIndex = [](int device) { return device == 1 ? 3 : -1; };
  ASSERT_TRUE(pip.StartPip());
  EXPECT_EQ(readied, std::vector<int>{1});
  EXPECT_EQ(pip.Sub()->RecMbytesPerFile(), 700);
  EXPECT_EQ(pip.Sub()->AudioMixerIndex(), 3);
  EXPECT_EQ(Written(0xE0000009, 1), anaDeinterlaceSharp);
  EXPECT_GE(pictures, 1);
  EXPECT_EQ(Written(0xC8000000, 1), 77);
  EXPECT_EQ(Written(0xC8000000, 0), std::nullopt);  // the main picture keeps its own
  pip.Sub()->Stop();
  pictures = 0;
  pip.SetPipSize(6);
  EXPECT_EQ(pictures, 0);
}

// Devices that only record get bindings of their own: dependent, on their device, readied each
// time they are asked for, with PCM sound where the device list says so (bit 18); they tune
// from their own signal's table and go at the end with their recordings stopped.
TEST_F(PipLinkTest, MultiCardBindingsAreMadeReadiedTunedAndDestroyed) {
  DeviceCaps({0x2, 0x2, 0x2 | 1u << 18});
  main.SetRecMbytesPerFile(900);
  TPipLink pip(main, *core, tv, &video);
  std::vector<int> readied, filled;
  pip.ConfigureBinding = [&readied](TPvr&, int device) { readied.push_back(device); };
  pip.DeviceSignal = [](int device) { return device == 2 ? 1 : -1; };
  pip.FillPipTable = [&filled](int signal, TChManager& t) {
    filled.push_back(signal);
    t.Clear();
    AddMultiplex(t, 5030, 30, {{1, 1, 3, "Qam One"}});
  };
  EXPECT_EQ(pip.CreateMultiCard(-1), nullptr);
  EXPECT_EQ(pip.CreateMultiCard(16), nullptr);
  TPvr* b = pip.CreateMultiCard(2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pip.MultiCard(2), b);
  EXPECT_EQ(pip.CreateMultiCard(2), b);  // made once, readied again
  EXPECT_EQ(readied, (std::vector<int>{2, 2}));
  EXPECT_EQ(filled, std::vector<int>{1});  // the device's own signal, filled once
  ASSERT_EQ(createWords.size(), 2u);
  EXPECT_EQ(createWords[1] >> 28, 1u);  // dependent
  EXPECT_EQ(Written(prop::DeviceIndex, 1), 2);
  EXPECT_EQ(Written(0xA0000310, 1), 1);
  EXPECT_EQ(b->RecMbytesPerFile(), 900);
  pip.TuneMultiCard(2, 5030, 1);
  EXPECT_EQ(Written(prop::PreProgramNumber, 1), 1);
  EXPECT_EQ(Written(prop::PreProgramNumber, 0), std::nullopt);
  EXPECT_TRUE(pip.MultiCardQamChannel(2, 5030, 1));
  EXPECT_FALSE(pip.MultiCardQamChannel(1, 5030, 1));  // no binding
  pip.DestroyMultiCard(2);
  EXPECT_EQ(pip.MultiCard(2), nullptr);
}

TEST_F(PipLinkTest, ToggleSwapsTheChannelsOverItsSteps) {
  TPipLink pip(main, *core, tv, &video);
  pip.Devices = 2;
  core->SetStartChannel(5006, 1);
  ASSERT_TRUE(pip.StartPip());
  pip.SetPipChannel(5008, 3);
  ASSERT_EQ(pip.PipChannel(), (TPipToggle::Channel{5008, 3}));
  pip.Toggle();
  // Step 1 on the next tick: the main device takes the PIP channel.
  clock_.advance_ms(200);
  pip.Pump();
  EXPECT_EQ(core->RfChannel2Go(), 5008);
  EXPECT_EQ(core->PreProgramNumber2Go(), 3);
  EXPECT_EQ(pip.PipChannel(), (TPipToggle::Channel{5008, 3}));
  // Three ticks later the PIP takes the main channel saved.
  for (int i = 0; i < 3; ++i) {
    clock_.advance_ms(200);
    pip.Pump();
  }
  EXPECT_EQ(pip.PipChannel(), (TPipToggle::Channel{5006, 1}));
}

TEST_F(PipLinkTest, OneDeviceSwitchesMultiviewOrGivesUp) {
  e_->Prop<int32_t>(0xA0003009, 1);  // multiview usable
  e_->Prop<uint8_t>(prop::IsDigitalMode, 1);
  TPipLink pip(main, *core, tv, &video);
  pip.ItemPipClick();  // the engine does not turn multiview on
  EXPECT_FALSE(pip.IsMultiviewPip());
  EXPECT_FALSE(pip.IsPipOn());
  e_->Prop<int32_t>(0xA0003001, 1);
  pip.ItemPipClick();
  EXPECT_TRUE(pip.IsMultiviewPip());
  EXPECT_TRUE(pip.IsPipOn());
  EXPECT_EQ(Written(0xA0003000), 0);  // MultiviewType pip
  EXPECT_EQ(Written(0xA0003004), 0);  // bottom-right is the engine's right_bottom
  EXPECT_EQ(Written(0xA0003005), 2);  // small
  EXPECT_EQ(pip.Sub(), nullptr);
  pip.ItemPipClick();
  EXPECT_FALSE(pip.IsMultiviewPip());
  EXPECT_EQ(Written(0xA0003001), 0);
}

// The PIP device's own table and capabilities: outside DVB a device without QAM and without
// an analog tuner starts on a digital channel it can take and its menu offers only those; a
// choice of another programme of the PIP's multiplex selects it at once, another channel
// tunes; with analog and QAM the menu offers every kind and an analog choice tunes analog.
TEST_F(PipLinkTest, PipChannelMenuFollowsThePipDeviceAndTunesIt) {
  TPipLink pip(main, *core, tv, &video);
  DeviceCaps({0x10006, 0x2});  // the second device: digital only
  pip.Dvb = false;
  int fills = 0;
  pip.FillPipTable = [&fills](int, TChManager& t) {
    ++fills;
    t.Clear();
    AddMultiplex(t, 5030, 30, {{1, 1, 3, "Qam"}});
    AddMultiplex(t, 5032, 32, {{3, 1, 4, "Vsb A"}, {4, 1, 4, "Vsb B"}});
    TSubChannel a;
    a.code = 7;
    a.serviceType = 1;
    a.name = "Seven AIR";
    t.AddSubChannel(a);
  };
  core->RememberLastChannel(5030, 1);
  ASSERT_TRUE(pip.StartPip());
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(pip.PipChannel(), (TPipToggle::Channel{5032, 3}));  // not the QAM channel
  auto menu = pip.PipChannelMenu();
  ASSERT_EQ(Captions(menu), (std::vector<std::string>{"D32 (Vsb A)", "D32 (Vsb B)"}));
  EXPECT_TRUE(menu[0].checked);
  EXPECT_EQ(pip.PipLabelFrame(), 0);  // digital cable
  EXPECT_EQ(pip.PipLabelDigits(), "32");

  e_->calls.clear();
  pip.ChoosePipMenuItem(menu[1].tag);
  int32_t rf = 5032;
  vantra::settings::ChannelToRf(rf);
  EXPECT_EQ(Written(prop::ProgramNumber, 1), (rf << 16) | 4);
  EXPECT_FALSE(Written(prop::PreProgramNumber, 1).has_value());
  EXPECT_EQ(pip.PipChannel(), (TPipToggle::Channel{5032, 4}));
  e_->calls.clear();
  pip.ChoosePipMenuItem(menu[1].tag);  // the same again: nothing
  EXPECT_FALSE(Written(prop::ProgramNumber, 1).has_value());

  DeviceCaps({0x10006, 0x10006});  // analog and QAM
  menu = pip.PipChannelMenu();
  ASSERT_EQ(Captions(menu), (std::vector<std::string>{"D30 (Qam)", "D32 (Vsb A)", "D32 (Vsb B)", "-", "7 (AIR)"}));
  e_->calls.clear();
  pip.ChoosePipMenuItem(menu[0].tag);
  EXPECT_EQ(Written(prop::PreProgramNumber, 1), 1);
  EXPECT_EQ(Written(prop::TunerMode, 1), tmodeATSC);
  EXPECT_EQ(pip.PipChannel(), (TPipToggle::Channel{5030, 1}));
  pip.ChoosePipMenuItem(menu[4].tag);
  EXPECT_EQ(Written(prop::TunerMode, 1), tmodeAnalogTv);
  EXPECT_EQ(pip.PipChannel().code, 7);
  EXPECT_EQ(pip.PipLabelFrame(), 1);  // analog cable
  EXPECT_EQ(pip.PipLabelDigits(), "7");
}

// Under multiview the PIP channel button lists the tuned multiplex's programmes by programme
// number (TV, a separator, radio); a choice moves the engine's PIP to that programme.
TEST_F(PipLinkTest, MultiviewPipMenuChoosesAProgrammeOfTheMultiplex) {
  e_->Prop<int32_t>(0xA0003009, 1);
  e_->Prop<int32_t>(0xA0003001, 1);
  e_->Prop<uint8_t>(prop::IsDigitalMode, 1);
  AddMultiplex(tv, 5006, 6, {{1, 1, 4, "One"}, {2, 1, 4, "Two"}, {3, 18, 4, "Radio"}});
  core->SetStartChannel(5006, 1);
  TPipLink pip(main, *core, tv, &video);
  ASSERT_TRUE(pip.SetMultiviewPip(true));
  auto menu = pip.PipChannelMenu();
  ASSERT_EQ(Captions(menu), (std::vector<std::string>{"One", "Two", "-", "Radio"}));
  EXPECT_EQ(menu[1].tag, 2);
  EXPECT_EQ(menu[3].tag, 3);
  pip.ChoosePipMenuItem(menu[1].tag);
  EXPECT_EQ(Written(0xA0003003), 2);  // PipProgramNumber
  menu = pip.PipChannelMenu();
  EXPECT_TRUE(menu[1].checked);
  EXPECT_FALSE(menu[0].checked);
  // The label: two digits of the programme number, of the major number on DVB systems.
  EXPECT_EQ(pip.PipLabelDigits(), "02");
  pip.Dvb = true;
  EXPECT_EQ(pip.PipLabelDigits(), "06");
}

namespace {
// The item of `menu` whose caption is the string number `id` (captions are the numbers here).
QAction* Item(QMenu& menu, int id) {
  for (QAction* a : menu.actions())
    if (a->text() == QString::number(id)) return a;
  return nullptr;
}
QAction* SubItem(QMenu& menu, int sub, int id) {
  QAction* s = Item(menu, sub);
  return s && s->menu() ? Item(*s->menu(), id) : nullptr;
}
}  // namespace

// The PIP picture's menu: a right click on the panel asks for it; its items set the aspect,
// corner and size of the panel and the PIP's signal; under multiview the tuner-mode and aspect
// submenus are not offered; "PIP OFF" ends the PIP.
TEST_F(PipLinkTest, PipPictureMenuSetsAspectCornerSizeAndSignal) {
  TPipLink pip(main, *core, tv, &video);
  DeviceCaps({0x6, 0x6});
  std::vector<int> filled;
  pip.FillPipTable = [&filled](int signal, TChManager&) { filled.push_back(signal); };
  core->RememberLastChannel(5006, 1);
  ASSERT_TRUE(pip.StartPip());
  QPoint asked(-1, -1);
  pip.OnPanelMenu = [&asked](QPoint at) { asked = at; };
  QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5), pip.Panel()->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(pip.Panel(), &click);
  EXPECT_EQ(asked, pip.Panel()->mapToGlobal(QPoint(5, 5)));

  QMenu menu;
  pip.FillPopupMenu(menu);
  std::vector<std::string> top;
  for (QAction* a : menu.actions()) top.push_back(a->text().toStdString());
  EXPECT_EQ(top, (std::vector<std::string>{"60016", "60023", "60018", "60022", "60019", "60020"}));
  ASSERT_TRUE(SubItem(menu, 60018, 55063));
  EXPECT_TRUE(SubItem(menu, 60018, 55063)->isChecked());  // cable, the main signal
  EXPECT_EQ(SubItem(menu, 60018, 60084), nullptr);         // no T-DMB on the PIP device
  EXPECT_TRUE(SubItem(menu, 60020, 55788)->isChecked());   // normal
  EXPECT_TRUE(SubItem(menu, 60019, 55782)->isChecked());   // bottom-right

  SubItem(menu, 60022, 55019)->trigger();  // 4:3
  EXPECT_EQ(Written(prop::AspectRatio, 1), 3);
  EXPECT_EQ(pip.Panel()->geometry(), QRect(455, 395 - 189, 255, 189));
  SubItem(menu, 60019, 55784)->trigger();  // up-left
  EXPECT_EQ(pip.Panel()->geometry().topLeft(), QPoint(10, 10));
  SubItem(menu, 60020, 55787)->trigger();  // large: 720 x 480 / 1000
  EXPECT_EQ(pip.Panel()->geometry().width(), 345);
  SubItem(menu, 60018, 55062)->trigger();  // antenna
  EXPECT_EQ(Written(prop::SignalType, 1), 1);
  EXPECT_EQ(filled, (std::vector<int>{0, 1}));
  pip.FillPopupMenu(menu);
  EXPECT_TRUE(SubItem(menu, 60018, 55062)->isChecked());

  Item(menu, 60016)->trigger();
  EXPECT_FALSE(pip.IsPipOn());
  EXPECT_EQ(pip.Sub(), nullptr);

  e_->Prop<int32_t>(0xA0003009, 1);
  e_->Prop<int32_t>(0xA0003001, 1);
  ASSERT_TRUE(pip.SetMultiviewPip(true));
  pip.FillPopupMenu(menu);
  EXPECT_EQ(Item(menu, 60018), nullptr);
  EXPECT_EQ(Item(menu, 60022), nullptr);
  SubItem(menu, 60019, 55785)->trigger();  // up-right: the engine's right_top
  EXPECT_EQ(Written(0xA0003004), 3);
  Item(menu, 60016)->trigger();
  EXPECT_FALSE(pip.IsMultiviewPip());
}

// The device submenu: the main device and a device another instance holds are not offered; a
// choice becomes the PIP device, told for the settings, and the next start uses it.
TEST_F(PipLinkTest, DeviceMenuChoosesThePipDevice) {
  DeviceCaps({0x2, 0x2, 0x2});
  const auto flag = [this](int device, size_t at) {
    const int32_t one = 1;
    std::memcpy(e_->props[0xA000021A].data() + 8 + 32 * device + at, &one, 4);
  };
  flag(1, 20), flag(1, 24);  // device 1 held elsewhere
  {
    // Without a choice the PIP takes the first other device nobody holds.
    TPipLink first(main, *core, tv, &video);
    ASSERT_TRUE(first.StartPip());
    EXPECT_EQ(first.SubDeviceIndex, 2);
  }
  TPipLink pip(main, *core, tv, &video);
  std::vector<int> told;
  pip.OnPipDeviceChosen = [&told](int i) { told.push_back(i); };
  QMenu menu;
  pip.FillDeviceMenu(menu);
  ASSERT_EQ(menu.actions().size(), 3);
  EXPECT_EQ(menu.actions()[2]->text(), "Device 3");
  const bool enabled[] = {false, false, true};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(menu.actions()[i]->isEnabled(), enabled[i]) << i;
    EXPECT_FALSE(menu.actions()[i]->isChecked()) << i;
  }
  menu.actions()[2]->trigger();
  EXPECT_EQ(told, std::vector<int>{2});
  pip.ChoosePipDevice(0);  // the main device: refused
  EXPECT_EQ(pip.SubDeviceIndex, 2);
  core->RememberLastChannel(5006, 1);
  ASSERT_TRUE(pip.StartPip());
  EXPECT_EQ(Written(prop::DeviceIndex, 1), 2);
  pip.FillDeviceMenu(menu);
  EXPECT_TRUE(menu.actions()[2]->isChecked());
}

// The label's digits: cut from the strip's rows (one per digit) and right-aligned with a
// 4-pixel margin; a strip too short for a digit leaves that digit out.
TEST(PipChannelDigits, RowsOfTheStripRightAligned) {
  QImage strip(8, 110, QImage::Format_ARGB32);
  for (int d = 0; d < 10; ++d)
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 8; ++x) strip.setPixel(x, d * 11 + y, qRgb(d * 20, 0, 0));
  const QImage out = PipChannelDigits(strip, "123", QSize(40, 21));
  ASSERT_EQ(out.size(), QSize(40, 21));
  EXPECT_EQ(qRed(out.pixel(35, 10)), 60);  // '3' ends 4 pixels from the right edge
  EXPECT_EQ(qRed(out.pixel(28, 5)), 60);
  EXPECT_EQ(qRed(out.pixel(27, 5)), 40);  // '2'
  EXPECT_EQ(qRed(out.pixel(12, 15)), 20);  // '1'
  EXPECT_EQ(qAlpha(out.pixel(11, 10)), 0);  // left of the number: clear
  EXPECT_EQ(qAlpha(out.pixel(36, 10)), 0);  // the margin
  EXPECT_EQ(qAlpha(out.pixel(30, 4)), 0);   // above the centred row
  // A strip holding only 0 and 1: "21" shows its 1 and leaves the 2 out.
  const QImage shortOut = PipChannelDigits(strip.copy(0, 0, 8, 22), "21", QSize(40, 21));
  EXPECT_EQ(qRed(shortOut.pixel(35, 10)), 20);
  EXPECT_EQ(qAlpha(shortOut.pixel(27, 10)), 0);
  EXPECT_EQ(qAlpha(PipChannelDigits(QImage(), "5", QSize(10, 10)).pixel(5, 5)), 0);
}
