// Propdumper's one object for a run: reads a Windows Media file's three header flags with the
// metadata editor, then its streams with the reader, whose status callback it is.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "win/types.h"
#include "wmf/wmf.h"

namespace vantra::propdumper {

// How long the run waits for the reader's opened and closed reports.
inline constexpr DWORD kReaderWaitMs = 30000;
constexpr HRESULT kWaitTimedOut = hr_from_u32(0x800705B4);  // the timeout error as a result

class PropertyReader final : public wmf::IWMStatusCallback {
 public:
  explicit PropertyReader(std::FILE* out = stdout);
  ~PropertyReader() override;
  PropertyReader(const PropertyReader&) = delete;
  PropertyReader& operator=(const PropertyReader&) = delete;

  // False when the two events could not be made.
  bool Init();
  // The whole run on `file`: header properties, then the streams unless it is protected.
  HRESULT Run(const std::string& file);

  HRESULT OnStatus(wmf::WMT_STATUS status, HRESULT result, wmf::WMT_ATTR_DATATYPE type, BYTE* value,
                   void* context) override;

 private:
  HRESULT ShowHeaderProperties();
  HRESULT ReadBoolAttribute(wmf::MetadataEditor& editor, const char* name, bool* value);
  HRESULT ShowStreams();
  HRESULT ShowStreamList();
  void PrintCodecName(const wmf::StreamConfig& config);
  HRESULT WaitFor(HANDLE event);

  std::FILE* out_;
  std::string file_;
  std::unique_ptr<wmf::MetadataEditor> editor_;
  std::unique_ptr<wmf::Reader> reader_;
  std::unique_ptr<wmf::Profile> profile_;
  HANDLE opened_ = nullptr;
  HANDLE closed_ = nullptr;
  HRESULT status_ = S_OK;  // written by the reader's thread before it signals an event
  bool protected_ = false;
};

// The program: arguments as main has them; the exit code.
int PropdumperMain(int argc, char** argv, std::FILE* out = stdout);

}  // namespace vantra::propdumper
