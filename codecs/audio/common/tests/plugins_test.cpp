// The five audio filter plug-ins register themselves (class, name, merit) and are then created
// by class identifier in this process, each answering the interfaces it declares.
#include <gtest/gtest.h>

#include "ac3dec/oska_ac3dec.h"
#include "ac3dec2/velmo_ac3dec2.h"
#include "audioinfo/velmo_audio_info.h"
#include "com/com.h"
#include "com/oleauto.h"
#include "dshow/filters.h"
#include "dshow/setup.h"
#include "mp2dec/velmo_mp2dec.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"
#include "viva/velmo_hdtv_audio.h"

using vantra::registry::RegKey;

namespace {

// A row stands for a class, not a file: OSKA_AC3DEC appears twice with different identifiers.
// audio_dec is whether the filter should answer IAudioDec.
struct Plugin {
  const char* file;
  CLSID clsid;
  const char* name;
  DWORD merit;
  bool audio_dec;
};

TEST(AudioPlugins, RegisterAndCreateByClassIdentifier) {
  vantra::testing::TempHome home;
  const Plugin plugins[] = {
      {VELMO_HDTV_AUDIO, CLSID_OskaVivaAudioDecoder, "Oska VIVA Audio Decoder(BDA)", MERIT_NORMAL, false},
      {VELMO_AC3DEC2, CLSID_VelmoAc3Decoder2, "Velmo AC3 Decoder2", MERIT_DO_NOT_USE, true},
      {OSKA_AC3DEC, CLSID_VelmoAc3Decoder, "Velmo AC3 Decoder", MERIT_DO_NOT_USE, true},
      {OSKA_AC3DEC, CLSID_Mpeg2AudioDecoder, "Oska VIVA Audio Decoder", MERIT_DO_NOT_USE, true},
      {VELMO_AUDIO_INFO, CLSID_VelmoAudioInfo, "Velmo Audio Infomation", MERIT_DO_NOT_USE, true},
      {VELMO_MP2DEC, CLSID_VelmoMp2Decoder, "Velmo MP2 Audio Decoder", MERIT_DO_NOT_USE, false},
  };
  for (const auto& p : plugins) {
    std::string out;
    // Registration runs in a separate process, so the reads below also show that its entries were
    // stored where this one finds them. The program's output becomes the failure message.
    ASSERT_EQ(vantra::testing::run(vantra::testing::shell_quote(VANTRA_REGISTER_PROGRAM) + " " +
                                       vantra::testing::shell_quote(p.file) + " 2>&1",
                                   &out),
              0)
        << out;
    // The defaults passed to the reads, an empty name and merit 0, match no row, so a missing
    // value fails the test.
    RegKey key(HKEY_CLASSES_ROOT, "CLSID\\" + guid_to_string(CLSID_LegacyAmFilterCategory) + "\\Instance\\" +
                                      guid_to_string(p.clsid), false);
    EXPECT_EQ(key.ReadString("FriendlyName", ""), p.name);
    EXPECT_EQ(key.ReadDword("Merit", 0), p.merit) << p.name;
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(CoCreateInstance(p.clsid, nullptr, CLSCTX_INPROC_SERVER, f), S_OK) << p.name;
    // Zeroed so that a call that writes nothing is compared as a null identifier, not as leftover
    // memory.
    CLSID id{};
    f->GetClassID(&id);
    EXPECT_EQ(id, p.clsid) << p.name;
    // Checked in both directions: rows with false must refuse the interface, not merely leave it
    // untested.
    EXPECT_EQ(static_cast<bool>(f.as<IAudioDec>()), p.audio_dec) << p.name;
  }
  // The newer filter's page class is registered but cannot be created.
  ComPtr<IUnknown> page;
  // This comes after the loop because a failure before registration would prove nothing. Any
  // result other than S_OK passes, so the exact error is not fixed.
  EXPECT_NE(CoCreateInstance(CLSID_VelmoAc3DecoderPropertyPage, nullptr, CLSCTX_INPROC_SERVER, page), S_OK);
}

}  // namespace
