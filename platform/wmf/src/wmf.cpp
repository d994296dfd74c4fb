/*
 * Answers attribute, profile and stream queries about an ASF file from its parsed header. Editor
 * and reader both load that header through ReadHeader, which turns a failure into an HRESULT. The
 * editor reads on the caller's thread; the reader reads on a worker and reports through the
 * callback. Caller and worker share the reader's header under m_. A Profile is built from that
 * header and makes a StreamConfig for a given index.
 */
#include "wmf/wmf.h"

#include <cstring>
#include <functional>

namespace wmf {

const GUID WMMEDIATYPE_Video{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID WMMEDIATYPE_Audio{0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID WMMEDIATYPE_Script{0x73636D64, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

GUID MediaSubtypeOf(uint32_t format_code) {
  return GUID{format_code, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

namespace {

// Opens the file's header; the error as this layer reports it.
HRESULT ReadHeader(const std::string& path, std::optional<AsfHeader>& out) {
  // With an error_code the check doesn't throw; a directory or a path that can't be examined also
  // counts as not found.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return NS_E_FILE_NOT_FOUND;
  std::string error;
  out = ReadAsfFile(path, &error);
  if (out) return S_OK;
  // The start of the parser's message picks the code, so rewording those messages changes what
  // callers get.
  return error.rfind("not an ASF", 0) == 0 || error.rfind("shorter", 0) == 0 ? NS_E_UNRECOGNIZED_STREAM_TYPE
                                                                             : NS_E_INVALID_DATA;
}

GUID MajorTypeOf(const AsfStream& s) {
  if (s.type == asf_guid::kVideoMedia) return WMMEDIATYPE_Video;
  if (s.type == asf_guid::kAudioMedia) return WMMEDIATYPE_Audio;
  if (s.type == asf_guid::kCommandMedia) return WMMEDIATYPE_Script;
  return s.type;
}

}  // namespace

HRESULT MetadataEditor::Open(const std::string& path) {
  // A failed read leaves header_ empty, so Open can be tried again without Close.
  if (header_) return NS_E_INVALID_REQUEST;
  return ReadHeader(path, header_);
}

HRESULT MetadataEditor::Close() {
  if (!header_) return NS_E_INVALID_REQUEST;
  header_.reset();
  return S_OK;
}

HRESULT MetadataEditor::GetAttributeByName(WORD* stream_number, const char* name, WMT_ATTR_DATATYPE* type,
                                           BYTE* value, WORD* length) {
  if (!stream_number || !name || !type || !length) return E_INVALIDARG;
  if (!header_) return NS_E_INVALID_REQUEST;
  if (*stream_number != 0) return ASF_E_NOTFOUND;
  uint32_t answer;
  const std::string_view n(name);
  if (n == g_wszWMProtected) {
    answer = header_->content_encrypted;
  } else if (n == g_wszWMSeekable) {
    answer = header_->seekable();
  } else if (n == g_wszWMStridable) {
    // For a broadcast file the attribute is absent, not false.
    if (header_->broadcast()) return ASF_E_NOTFOUND;
    answer = header_->has_simple_index;
  } else {
    return ASF_E_NOTFOUND;
  }
  *type = WMT_TYPE_BOOL;
  if (value) {
    // A null value asks for type and length only. A short buffer is refused with *length left
    // unchanged, so the size comes from such a query.
    if (*length < sizeof answer) return ASF_E_BUFFERTOOSMALL;
    std::memcpy(value, &answer, sizeof answer);
  }
  *length = sizeof answer;
  return S_OK;
}

HRESULT WMCreateEditor(std::unique_ptr<MetadataEditor>* editor) {
  if (!editor) return E_POINTER;
  *editor = std::make_unique<MetadataEditor>();
  return S_OK;
}

HRESULT StreamConfig::GetStreamType(GUID* type) const {
  if (!type) return E_POINTER;
  *type = MajorTypeOf(stream_);
  return S_OK;
}

HRESULT StreamConfig::GetStreamNumber(WORD* number) const {
  if (!number) return E_POINTER;
  *number = stream_.number;
  return S_OK;
}

HRESULT StreamConfig::GetBitrate(DWORD* bitrate) const {
  if (!bitrate) return E_POINTER;
  *bitrate = stream_.Bitrate();
  return S_OK;
}

HRESULT StreamConfig::GetMediaType(WM_MEDIA_TYPE* type, DWORD* size) const {
  if (!size) return E_POINTER;
  const size_t format = stream_.type_specific.size();
  const size_t need = sizeof(WM_MEDIA_TYPE) + format;
  if (need > UINT32_MAX) return NS_E_INVALID_DATA;
  if (!type) {
    *size = static_cast<DWORD>(need);
    return S_OK;
  }
  if (*size < need) {
    *size = static_cast<DWORD>(need);
    return ASF_E_BUFFERTOOSMALL;
  }
  WM_MEDIA_TYPE mt{};
  mt.majortype = MajorTypeOf(stream_);
  const uint32_t code = stream_.FormatCode();
  // A zero code gives the null GUID, not the media base with zero in front.
  mt.subtype = code ? MediaSubtypeOf(code) : GUID{};
  mt.bTemporalCompression = mt.majortype == WMMEDIATYPE_Video;
  mt.cbFormat = static_cast<ULONG>(format);
  // The format bytes follow the record in the caller's buffer, so pbFormat points into that buffer
  // and holds only while it stays in place.
  mt.pbFormat = format ? reinterpret_cast<BYTE*>(type + 1) : nullptr;
  *type = mt;
  if (format) std::memcpy(type + 1, stream_.type_specific.data(), format);
  *size = static_cast<DWORD>(need);
  return S_OK;
}

HRESULT Profile::GetStreamCount(DWORD* count) const {
  if (!count) return E_POINTER;
  *count = static_cast<DWORD>(header_.streams.size());
  return S_OK;
}

HRESULT Profile::GetStream(DWORD index, std::unique_ptr<StreamConfig>* config) const {
  if (!config) return E_POINTER;
  if (index >= header_.streams.size()) return E_INVALIDARG;
  *config = std::make_unique<StreamConfig>(header_.streams[index]);
  return S_OK;
}

Reader::~Reader() {
  // Destroying a joinable std::thread ends the program, and the worker still uses this object.
  if (worker_.joinable()) worker_.join();
}

// Called by the reader's user only, never under m_: the previous step's thread (which takes
// m_) is joined first.
void Reader::Start(std::function<void()> work) {
  // OnStatus runs on this thread, so Open and Close must not be called from it: the thread would
  // join itself.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread(std::move(work));
}

HRESULT Reader::Open(const std::string& path, IWMStatusCallback* callback, void* context) {
  if (!callback) return E_INVALIDARG;
  {
    std::lock_guard g(m_);
    if (open_) return NS_E_INVALID_REQUEST;
    // Set before the read and kept if it fails, so a failed open also needs Close before the next
    // Open.
    open_ = true;
    callback_ = callback;
    context_ = context;
  }
  Start([this, path] {
    std::optional<AsfHeader> h;
    const HRESULT hr = ReadHeader(path, h);
    {
      std::lock_guard g(m_);
      header_ = std::move(h);
    }
    // Sent after the header is stored and m_ released, so the callback can call GetProfile.
    callback_->OnStatus(WMT_OPENED, hr, WMT_TYPE_DWORD, nullptr, context_);
  });
  return S_OK;
}

HRESULT Reader::GetProfile(std::unique_ptr<Profile>* profile) {
  if (!profile) return E_POINTER;
  std::lock_guard g(m_);
  if (!header_) return NS_E_INVALID_REQUEST;
  *profile = std::make_unique<Profile>(*header_);
  return S_OK;
}

HRESULT Reader::Close() {
  {
    std::lock_guard g(m_);
    if (!open_) return NS_E_INVALID_REQUEST;
    open_ = false;
  }
  // Start joins the opening worker first, so its header store and WMT_OPENED come before this
  // reset and WMT_CLOSED.
  Start([this] {
    {
      std::lock_guard g(m_);
      header_.reset();
    }
    callback_->OnStatus(WMT_CLOSED, S_OK, WMT_TYPE_DWORD, nullptr, context_);
  });
  return S_OK;
}

HRESULT WMCreateReader(std::unique_ptr<Reader>* reader) {
  if (!reader) return E_POINTER;
  *reader = std::make_unique<Reader>();
  return S_OK;
}

}  // namespace wmf
