/*
 * Checks that the built plug-in registers its class and creates the filter with the expected names
 * and interface.
 */
#include "overlaytest/plugin.h"
#include "subtitlefilter/subtitle_decoder.h"

TEST(OskaSubtitle, RegistersAndIsCreatedByClassIdentifier) {
  vantra::overlay::testing::ExpectPluginServes(VANTRA_REGISTER_PROGRAM, VANTRA_PLUGIN, CLSID_SubtitleDecoder,
                                               u"Oska SubtitleDecoder", u"DVB Subtitle In", IID_ISubtitleDecoder2);
}
