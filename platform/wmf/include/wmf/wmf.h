// Our Windows Media format layer: a metadata editor that answers file-level attributes by
// name, and a reader that opens a file on its own thread, reports WMT_OPENED / WMT_CLOSED
// through its caller's status callback from that thread, and hands out the profile: the
// stream configurations with their type, number, bit rate and media type. Read from the ASF
// header (wmf/asf.h); nothing is decoded.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "win/types.h"
#include "wmf/asf.h"

namespace wmf {

// Results of this layer beside the general ones.
constexpr HRESULT NS_E_UNRECOGNIZED_STREAM_TYPE = hr_from_u32(0xC00D0015);  // not an ASF file
constexpr HRESULT NS_E_INVALID_DATA = hr_from_u32(0xC00D002F);              // a damaged header
constexpr HRESULT NS_E_FILE_NOT_FOUND = hr_from_u32(0xC00D001A);
constexpr HRESULT ASF_E_NOTFOUND = hr_from_u32(0xC00D07F0);  // no such attribute or stream
constexpr HRESULT NS_E_INVALID_REQUEST = hr_from_u32(0xC00D002B);  // not open, or already open
constexpr HRESULT ASF_E_BUFFERTOOSMALL = hr_from_u32(0xC00D07D4);

enum WMT_ATTR_DATATYPE { WMT_TYPE_DWORD = 0, WMT_TYPE_STRING = 1, WMT_TYPE_BINARY = 2, WMT_TYPE_BOOL = 3 };
enum WMT_STATUS { WMT_ERROR = 0, WMT_OPENED = 1, WMT_CLOSED = 13 };

// Names of the file-level attributes answered.
inline constexpr const char* g_wszWMProtected = "Is_Protected";
inline constexpr const char* g_wszWMSeekable = "Seekable";
inline constexpr const char* g_wszWMStridable = "Stridable";

// Major types of stream configurations, and the media subtypes built from a format code:
// {code-0000-0010-8000-00AA00389B71}.
extern const GUID WMMEDIATYPE_Video;
extern const GUID WMMEDIATYPE_Audio;
extern const GUID WMMEDIATYPE_Script;
GUID MediaSubtypeOf(uint32_t format_code);

// A media type as GetMediaType writes it: this record, then cbFormat bytes of format data
// (pbFormat points at them, inside the same buffer).
struct WM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  void* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;
};

// Answers file-level attributes (stream number 0) of an opened file.
class MetadataEditor {
 public:
  HRESULT Open(const std::string& path);
  HRESULT Close();
  // With `value` null only `*type` and `*length` are set (the size to allocate). Answers the
  // BOOL attributes "Is_Protected", "Seekable" and "Stridable" as 4 bytes:
  // - Is_Protected: a content encryption object is in the header;
  // - Seekable: the file properties' seekable flag;
  // - Stridable: the file can be played at a stride (fast forward and rewind by key frames),
  //   which takes a key-frame index: a simple index object after the data, on a file that is
  //   not a broadcast. A broadcast file (a live stream saved as it came, with no index of
  //   its own) has no Stridable attribute at all: ASF_E_NOTFOUND.
  HRESULT GetAttributeByName(WORD* stream_number, const char* name, WMT_ATTR_DATATYPE* type, BYTE* value,
                             WORD* length);

 private:
  std::optional<AsfHeader> header_;
};
HRESULT WMCreateEditor(std::unique_ptr<MetadataEditor>* editor);

class StreamConfig {
 public:
  explicit StreamConfig(const AsfStream& s) : stream_(s) {}
  HRESULT GetStreamType(GUID* type) const;
  HRESULT GetStreamNumber(WORD* number) const;
  HRESULT GetBitrate(DWORD* bitrate) const;
  // `*size` in: the buffer's size; out: the size needed. A null `type` only asks the size.
  HRESULT GetMediaType(WM_MEDIA_TYPE* type, DWORD* size) const;

 private:
  AsfStream stream_;
};

class Profile {
 public:
  explicit Profile(const AsfHeader& h) : header_(h) {}
  HRESULT GetStreamCount(DWORD* count) const;
  // A configuration the caller owns (index in header order).
  HRESULT GetStream(DWORD index, std::unique_ptr<StreamConfig>* config) const;

 private:
  AsfHeader header_;
};

// The reader's status callback; OnStatus comes from the reader's own thread.
class IWMStatusCallback {
 public:
  virtual ~IWMStatusCallback() = default;
  virtual HRESULT OnStatus(WMT_STATUS status, HRESULT result, WMT_ATTR_DATATYPE type, BYTE* value, void* context) = 0;
};

class Reader {
 public:
  ~Reader();
  // Starts opening on the reader's thread; WMT_OPENED reports the outcome. Fails at once
  // only for a reader already open or without a callback.
  HRESULT Open(const std::string& path, IWMStatusCallback* callback, void* context);
  // The profile of an opened file (NS_E_INVALID_REQUEST before WMT_OPENED reported success).
  HRESULT GetProfile(std::unique_ptr<Profile>* profile);
  // Closes on the reader's thread; WMT_CLOSED reports it.
  HRESULT Close();

 private:
  void Start(std::function<void()> work);
  std::mutex m_;
  std::thread worker_;
  std::optional<AsfHeader> header_;
  IWMStatusCallback* callback_ = nullptr;
  void* context_ = nullptr;
  bool open_ = false;
};
HRESULT WMCreateReader(std::unique_ptr<Reader>* reader);

}  // namespace wmf
