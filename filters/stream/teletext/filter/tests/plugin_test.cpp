/*
 * Hands the plug-in to a shared check with its expected class identifier, filter name, pin and
 * interface.
 */
#include "overlaytest/plugin.h"
#include "teletextfilter/teletext_decoder.h"

TEST(OskaTeletext, RegistersAndIsCreatedByClassIdentifier) {
  vantra::overlay::testing::ExpectPluginServes(VANTRA_REGISTER_PROGRAM, VANTRA_PLUGIN, CLSID_TeletextDecoder,
                                               u"Oska TeletextDecoder", u"Teletext In", IID_ITeletextDecoder2);
}
