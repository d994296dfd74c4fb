// The cut editor's logic over the time-shift bar's marks: the list rows with lengths and
// sizes, mark names fixed so that no output overwrites the stream being watched or an existing
// file, name edits, the in/out time editor's steps, and the marks handed to the cutter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "reserve/smart_cut.h"

namespace vantra::reserve {

// The main window's time-shift bar and engine as the cut editor reaches them.
class IMarkBar {
 public:
  virtual ~IMarkBar() = default;
  virtual int GetMarkCount() = 0;
  virtual std::string GetMarkName(int i) = 0;
  virtual void SetMarkName(int i, const std::string& name) = 0;
  virtual void GetMarkSeconds(int i, int32_t* in, int32_t* out) = 0;
  virtual void SetMarkSeconds(int i, int32_t in, int32_t out) = 0;
  virtual void GetMarkPositions(int i, int64_t* in, int64_t* out) = 0;
  virtual void SetMarkPositions(int i, int64_t in, int64_t out) = 0;
  virtual void GetMarkPixels(int i, int32_t* in, int32_t* out) = 0;
  virtual void SetMarkPixels(int i, int32_t in, int32_t out) = 0;
  virtual int GetMarkState(int i) = 0;  // 0 empty, 1 in set, 2 out set, 3 complete
  virtual int StreamLength() = 0;       // seconds
  virtual int PositionToX(int seconds) = 0;
  virtual int64_t TimeToBytes(int seconds) = 0;  // bytes of a span of the stream
  virtual std::string CurrentStreamFile() = 0;
  // Clears and deletes mark `i` (and repaints the bar); the prefix new marks are named with.
  virtual void DeleteMark(int /*i*/) {}
  virtual void SetPrefixName(const std::string& /*prefix*/) {}
};

struct CutRow {
  std::string name, in, out, length;
};

// "hh:mm:ss" of whole seconds.
std::string ClockText(int64_t seconds);

class CutEditor {
 public:
  explicit CutEditor(IMarkBar& bar) : bar_(bar) {}

  std::filesystem::path output_folder;
  std::string ext = ".tp";

  // Rebuilds the rows (fixing and storing every mark's name) and the total text.
  void RefreshList();
  const std::vector<CutRow>& rows() const { return rows_; }
  const std::string& total() const { return total_; }
  // The output file of a mark name inside the output folder.
  std::filesystem::path OutputPathOf(const std::string& name) const;
  // The name made safe: a clean file name part; "~" appended while it would be the stream
  // being watched or an existing file.
  std::string FixMarkName(const std::string& name) const;
  // End of a name edit: a trimmed non-empty name that overwrites nothing is taken; else the
  // old one stays. True when the mark was renamed.
  bool EndNameEdit(int index, const std::string& text);
  // The time editor's up/down on a mark's in or out time by `step` seconds. True when changed.
  bool Step(int index, bool out_time, int step, bool up);
  // The complete marks with their output paths, at most 256.
  std::vector<CutMark> BuildCutMarks();
  // The name the cutter numbers: "___" + the first complete mark's name + extension.
  std::filesystem::path JobOutputName(const std::vector<CutMark>& marks) const;

 private:
  IMarkBar& bar_;
  std::vector<CutRow> rows_;
  std::string total_;
};

}  // namespace vantra::reserve
