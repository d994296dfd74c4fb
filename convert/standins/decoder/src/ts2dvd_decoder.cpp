// The MPEG-2 video decoder re-encodes decode with ("Velmo Ts2Dvd decoder", an outside
// component): the platform's MPEG-2 decoder core (libavcodec) under that class id, pins
// "Video Input" and "Video Output 1", YV12 or YUY2 pictures among its outputs.
#include <iterator>

#include "com/factory.h"
#include "mpeg2dec/mpeg2dec.h"

inline constexpr CLSID CLSID_Ts2DvdDecoder = guid("A3479962-EBA6-4B9C-A99F-BD801C8558E5");

namespace {
const CFactoryTemplate kClass[] = {
    {u"Velmo Ts2Dvd decoder", &CLSID_Ts2DvdDecoder, dshow::NewMpeg2VideoDecoder, nullptr, nullptr},
};
struct AutoRegister {
  AutoRegister() { com::RegisterBuiltinClasses(kClass, int(std::size(kClass))); }
} g_autoRegister;
}  // namespace

extern "C" void vantra_ts2dvd_decoder_class() {}
