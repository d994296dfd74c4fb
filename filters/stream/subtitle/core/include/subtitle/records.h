// What one display set of DVB subtitles holds once its segments are read: the page
// composition, regions, colour look-up tables and objects of one subtitle page.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vantra::subtitle {

struct PageComposition {
  struct Region {
    uint8_t region_id = 0;
    uint16_t horizontal_address = 0, vertical_address = 0;
  };
  uint8_t page_time_out = 0;  // seconds
  uint8_t page_version_number = 0;
  uint8_t page_state = 0;
  std::vector<Region> regions;
};

struct RegionObject {
  uint16_t object_id = 0;
  uint8_t object_type = 0;
  uint8_t object_provider_flag = 0;
  uint16_t horizontal_position = 0, vertical_position = 0;
  uint8_t foreground_pixel_code = 0, background_pixel_code = 0;  // character objects only
};

struct Region {
  uint8_t region_id = 0;
  uint8_t region_version_number = 0;
  bool region_fill_flag = false;
  uint16_t region_width = 0, region_height = 0;
  uint8_t region_level_of_compatibility = 0;
  uint8_t region_depth = 0;  // 1: 2 bits, 2: 4 bits, 3: 8 bits
  uint8_t clut_id = 0;
  uint8_t pixel_code_8 = 0, pixel_code_4 = 0, pixel_code_2 = 0;
  std::vector<RegionObject> objects;
};

struct ClutEntry {
  uint8_t entry_id = 0;
  bool depth_2 = false, depth_4 = false, depth_8 = false;
  bool full_range = false;
  uint8_t y = 0, cr = 0, cb = 0, t = 0;  // 8-bit values (reduced range scaled up)
};

struct Clut {
  uint8_t clut_id = 0;
  uint8_t clut_version_number = 0;
  std::vector<ClutEntry> entries;
};

// One line of pixel codes of one field, with the depth (2, 4 or 8) of the strings it came from.
struct PixelLine {
  uint8_t depth = 4;
  std::vector<uint8_t> codes;
};

struct Object {
  uint16_t object_id = 0;
  uint8_t object_version_number = 0;
  uint8_t object_coding_method = 0;  // 0 pixels, 1 characters
  bool non_modifying_colour_flag = false;
  bool has_bottom_field = false;  // bottom_field_data_block_length was not 0
  std::vector<PixelLine> top_field, bottom_field;
  std::vector<uint16_t> character_codes;
};

struct DisplayDefinition {
  uint16_t display_width = 720, display_height = 576;  // inclusive maxima + 1
};

// The records of one page id (the composition page or the ancillary page).
struct PageRecord {
  static constexpr size_t kMaxItems = 255;  // regions, CLUTs and objects each

  uint8_t page_id = 0;
  std::optional<PageComposition> composition;
  std::vector<Region> regions;
  std::vector<Clut> cluts;
  std::vector<Object> objects;
  std::optional<DisplayDefinition> display;

  void clear() {
    composition.reset();
    regions.clear();
    cluts.clear();
    objects.clear();
    display.reset();
  }
  const Region* FindRegionHolding(uint16_t object_id, const RegionObject** entry) const;
  const Clut* FindClut(uint8_t clut_id) const;
};

}  // namespace vantra::subtitle
