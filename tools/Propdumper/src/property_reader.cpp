/*
 * Prints a Windows Media file's header flags and then its streams, each with number, bit rate and,
 * for audio and video, codec. PropdumperMain checks the arguments and calls Init, which must come
 * before Run because the stream part waits on its two events. The header part decides through
 * protected_ whether the streams are read at all. Reader calls finish on another thread, which
 * reports through OnStatus: it stores the result in status_ and signals the event WaitFor is
 * waiting on.
 */
#include "property_reader.h"

#include <cstring>
#include <vector>

#include "win/sync.h"

namespace vantra::propdumper {
namespace {

// HRESULT is signed; the unsigned form is what %08x expects.
unsigned Hex(HRESULT hr) { return static_cast<uint32_t>(hr); }

struct CodecName {
  uint32_t code;
  const char* line;
};
// The lines are printed exactly as they stand, including the blank before one newline, so editing
// them changes the program's output.
constexpr CodecName kCodecs[] = {
    {0x00000162, "Codec Name: Windows Media Audio V9\n"},
    {0x00000163, "Codec Name: Windows Media Audio V9 (Lossless Mode)\n"},
    {0x00000161, "Codec Name: Windows Media Audio V7/V8\n"},
    {0x0000000A, "Codec Name: Windows Media Speech Codec V9\n"},
    {0x00000130, "Codec Name: ACELP.net\n"},
    {0x31564D57, "Codec Name: Windows Media Video V7\n"},
    {0x3153534D, "Codec Name: Windows Media Screen V7\n"},
    {0x3253534D, "Codec Name: Windows Media Screen V9\n"},
    {0x32564D57, "Codec Name: Windows Media Video V8\n"},
    {0x33564D57, "Codec Name: Windows Media Video V9\n"},
    {0x3334504D, "Codec Name: Microsoft MPEG-4 Video Codec V3 \n"},
    {0x5334504D, "Codec Name: ISO MPEG-4 Video V1\n"},
};

}  // namespace

// The stream is borrowed: the destructor does not close it.
PropertyReader::PropertyReader(std::FILE* out) : out_(out) {}

PropertyReader::~PropertyReader() {
  // The reader's thread is joined before the events it signals go.
  reader_.reset();
  if (opened_) CloseHandle(opened_);
  if (closed_) CloseHandle(closed_);
}

bool PropertyReader::Init() {
  // Manual-reset events, not signalled at first. They stay set until ResetEvent, so a report that
  // arrives before the wait begins is not lost.
  opened_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  closed_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // If just one event was made, the destructor still closes it.
  return opened_ && closed_;
}

HRESULT PropertyReader::OnStatus(wmf::WMT_STATUS status, HRESULT result, wmf::WMT_ATTR_DATATYPE, BYTE*, void*) {
  if (status == wmf::WMT_OPENED || status == wmf::WMT_CLOSED) {
    // The result is stored before the event is set, so the waiting thread finds it there when it
    // wakes. Other statuses are ignored.
    status_ = result;
    SetEvent(status == wmf::WMT_OPENED ? opened_ : closed_);
  }
  return S_OK;
}

HRESULT PropertyReader::WaitFor(HANDLE event) {
  // On a timeout status_ is not read, since the reader's thread may still write it. Both events
  // share that one field, so the open result has to be collected before a close is started.
  if (WaitForSingleObject(event, kReaderWaitMs) != WAIT_OBJECT_0) return kWaitTimedOut;
  return status_;
}

HRESULT PropertyReader::Run(const std::string& file) {
  file_ = file;
  HRESULT hr = ShowHeaderProperties();
  if (FAILED(hr)) return hr;
  // Set by ShowHeaderProperties, so that call has to come first. A protected file counts as
  // success, with this line in place of the stream list.
  if (protected_) {
    std::fprintf(out_, "These are the properties available from this app for a DRM file\n");
    return S_OK;
  }
  return ShowStreams();
}

HRESULT PropertyReader::ReadBoolAttribute(wmf::MetadataEditor& editor, const char* name, bool* value) {
  WORD stream = 0, length = 0;
  wmf::WMT_ATTR_DATATYPE type;
  // Called without a buffer to learn the length; the second call fills a buffer of that size.
  HRESULT hr = editor.GetAttributeByName(&stream, name, &type, nullptr, &length);
  if (FAILED(hr)) return hr;
  std::vector<BYTE> data(length);
  hr = editor.GetAttributeByName(&stream, name, &type, data.data(), &length);
  if (FAILED(hr)) return hr;
  // At most four bytes are copied into a zeroed word. A two-byte value copies min(4, 2) = 2 bytes
  // and the rest stays zero.
  uint32_t v = 0;
  std::memcpy(&v, data.data(), std::min<size_t>(sizeof v, data.size()));  // a short value reads as 0
  *value = v != 0;
  return S_OK;
}

HRESULT PropertyReader::ShowHeaderProperties() {
  HRESULT hr = wmf::WMCreateEditor(&editor_);
  if (FAILED(hr)) {
    std::fprintf(out_, "WMCreateEditor failed: (hr=0x%08x)\n", Hex(hr));
    return hr;
  }
  hr = editor_->Open(file_);
  if (FAILED(hr)) {
    std::fprintf(out_, "Editor could not open %s error: (hr=0x%08x)\n", file_.c_str(), Hex(hr));
    return hr;
  }
  std::fprintf(out_, "Properties for %s are:\n", file_.c_str());
  std::fprintf(out_, "\n");
  const struct {
    const char* name;
    const char* label;
    const char* error;
  } attributes[] = {
      {wmf::g_wszWMProtected, "Is Protected (DRM)", "g_wszWMProtected"},
      {wmf::g_wszWMSeekable, "Is Seekable", "g_wszWMSeekable"},
      {wmf::g_wszWMStridable, "Is Stridable", "g_wszWMStridable"},
  };
  for (const auto& a : attributes) {
    bool value = false;
    hr = ReadBoolAttribute(*editor_, a.name, &value);
    if (FAILED(hr)) {
      std::fprintf(out_, "Could not get %s from the Header: (hr=0x%08x)\n", a.error, Hex(hr));
      // A flag that cannot be read costs only its own line. A broadcast file has no Stridable, for
      // example, and its streams are still listed, because hr is overwritten by the result of
      // Close.
      continue;
    }
    std::fprintf(out_, "%s: %s\n", a.label, value ? "true" : "false");
    // This compares pointers, not text. It works because the table entry was made from the same
    // constant; a literal with equal text might not match.
    if (a.name == wmf::g_wszWMProtected) protected_ = value;
  }
  std::fprintf(out_, "\n");
  hr = editor_->Close();
  if (FAILED(hr)) std::fprintf(out_, "Could not close the Editor: (hr=0x%08x)\n", Hex(hr));
  return hr;
}

HRESULT PropertyReader::ShowStreams() {
  HRESULT hr = wmf::WMCreateReader(&reader_);
  if (FAILED(hr)) {
    std::fprintf(out_, "Could not create Reader: (hr=0x%08x)\n", Hex(hr));
    return hr;
  }
  // Reset before Open, because the report may arrive before Open returns and a later reset would
  // wipe it out.
  ResetEvent(opened_);
  hr = reader_->Open(file_, this, nullptr);
  // Success from Open means only that opening has started; the real outcome comes with the opened
  // report.
  if (SUCCEEDED(hr)) hr = WaitFor(opened_);
  if (FAILED(hr)) {
    std::fprintf(out_, "Could not open %s with the Reader. error: (hr=0x%08x)\n", file_.c_str(), Hex(hr));
    return hr;
  }
  hr = reader_->GetProfile(&profile_);
  if (FAILED(hr)) {
    std::fprintf(out_, "QI for IWMProfile failed: (hr=0x%08x)\n", Hex(hr));
    return hr;
  }
  hr = ShowStreamList();
  if (FAILED(hr)) return hr;
  // Same order as for opening: reset, start the close, then wait for its report.
  ResetEvent(closed_);
  hr = reader_->Close();
  if (FAILED(hr)) {
    std::fprintf(out_, "Close failed: (hr=0x%08x)\n", Hex(hr));
    return hr;
  }
  const HRESULT closed = WaitFor(closed_);
  if (FAILED(closed)) {
    std::fprintf(out_, "Close failed: (hr=0x%08x)\n", Hex(closed));
    return closed;
  }
  return hr;
}

HRESULT PropertyReader::ShowStreamList() {
  if (!profile_) return E_FAIL;
  DWORD count = 0;
  HRESULT hr = profile_->GetStreamCount(&count);
  if (FAILED(hr)) {
    std::fprintf(out_, "Could not get stream count: (hr=0x%08x)\n", Hex(hr));
    return hr;
  }
  std::fprintf(out_, "This Windows Media file has %d stream(s)\n", static_cast<int>(count));
  std::fprintf(out_, "\n");
  for (DWORD i = 0; i < count; ++i) {
    std::unique_ptr<wmf::StreamConfig> config;
    hr = profile_->GetStream(i, &config);
    if (FAILED(hr)) {
      std::fprintf(out_, "Could not get the stream: (hr=0x%08x)\n", Hex(hr));
      return hr;
    }
    GUID type;
    hr = config->GetStreamType(&type);
    if (FAILED(hr)) {
      std::fprintf(out_, "Could not get the stream type: (hr=0x%08x)\n", Hex(hr));
      return hr;
    }
    const char* title = type == wmf::WMMEDIATYPE_Video   ? "Video Stream properties:\n"
                        : type == wmf::WMMEDIATYPE_Audio ? "Audio Stream properties:\n"
                        : type == wmf::WMMEDIATYPE_Script ? "Script Stream properties:\n"
                                                          : nullptr;
    // Streams of other types are included in the count printed above but get no block of their
    // own.
    if (!title) continue;
    // Number and bit rate are both fetched before anything is printed, so a failure leaves no
    // half-written block.
    WORD number = 0;
    hr = config->GetStreamNumber(&number);
    if (FAILED(hr)) {
      std::fprintf(out_, "Could not get stream number: (hr=0x%08x)\n", Hex(hr));
      return hr;
    }
    DWORD bitrate = 0;
    hr = config->GetBitrate(&bitrate);
    if (FAILED(hr)) {
      std::fprintf(out_, "Could not get bit rate: (hr=0x%08x)\n", Hex(hr));
      return hr;
    }
    std::fprintf(out_, "%s", title);
    std::fprintf(out_, "Stream number: %d\n", number);
    std::fprintf(out_, "Bitrate: %d bps \n", static_cast<int>(bitrate));
    if (type != wmf::WMMEDIATYPE_Script) PrintCodecName(*config);
    std::fprintf(out_, "\n");
  }
  return S_OK;
}

void PropertyReader::PrintCodecName(const wmf::StreamConfig& config) {
  // The first call asks for the size, and anything smaller than the record is refused before it is
  // read. The buffer is rounded up to eight-byte words: 90 bytes give (90 + 7) / 8 = 12 words, or
  // 96 bytes.
  DWORD size = 0;
  HRESULT hr = config.GetMediaType(nullptr, &size);
  if (FAILED(hr) || size < sizeof(wmf::WM_MEDIA_TYPE)) {
    std::fprintf(out_, " Get Mediatype failed: (hr=0x%08x)\n", Hex(FAILED(hr) ? hr : E_FAIL));
    return;
  }
  // Aligned for the record at its start.
  std::vector<uint64_t> buffer((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  auto* media_type = reinterpret_cast<wmf::WM_MEDIA_TYPE*>(buffer.data());
  hr = config.GetMediaType(media_type, &size);
  if (FAILED(hr)) {
    std::fprintf(out_, " Get Mediatype failed: (hr=0x%08x)\n", Hex(hr));
    return;
  }
  // A subtype not in the table prints no codec line, and the run goes on.
  for (const auto& c : kCodecs)
    if (media_type->subtype == wmf::MediaSubtypeOf(c.code)) {
      std::fprintf(out_, "%s", c.line);
      return;
    }
}

int PropdumperMain(int argc, char** argv, std::FILE* out) {
  if (argc != 2) {
    std::fprintf(out, "Propdumper <infile>\n");
    std::fprintf(out, "infile = Input Windows Media file for which properties are sought\n");
    return -1;
  }
  PropertyReader reader(out);
  if (!reader.Init()) {
    // Going through uint32_t first stops the negative code from being sign-extended where unsigned
    // long has 64 bits.
    std::fprintf(out, "Internal error %lu\n", static_cast<unsigned long>(static_cast<uint32_t>(E_OUTOFMEMORY)));
    return E_OUTOFMEMORY;
  }
  const std::string file = argv[1];
  // A name of 259 characters passes; one of 260 is refused.
  if (file.size() >= 260) {
    std::fprintf(out, "File name argument is too long.\n");
    return E_INVALIDARG;
  }
  const HRESULT hr = reader.Run(file);
  std::fflush(out);
  return hr;
}

}  // namespace vantra::propdumper
