// The "Decode Option" page's logic on a filter stand-in: the settings read on connect and
// written on apply, the radio groups enabled only without DXVA, commands marking the page
// dirty, and a filter without IVideoDec.
#include "dtv/page_logic.h"

#include <gtest/gtest.h>

#include <map>

namespace {

class FakeFilter final : public IVideoDec {
 public:
  bool answer = true;
  std::map<int32_t, int32_t> values{{0, 2}, {1, 1}, {2, 3}, {3, 1}};
  std::vector<int32_t> set_order;
  int refs = 1;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!answer || riid != IID_IVideoDec) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IVideoDec*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetValue(int32_t index, int32_t* value) override {
    if (values.count(index)) *value = values[index];
    return S_OK;
  }
  HRESULT SetValue(int32_t index, const int32_t* value) override {
    values[index] = *value;
    set_order.push_back(index);
    return S_OK;
  }
};

bool GroupsEnabled(const dtv::CDtvPageLogic& p, bool want) {
  for (int id = dtv::kIdFourccAuto; id <= dtv::kIdFourccRgb; ++id)
    if (p.Enabled(id) != want) return false;
  for (int id = dtv::kIdDisplayFull; id <= dtv::kIdDisplayQuarter; ++id)
    if (p.Enabled(id) != want) return false;
  return true;
}

TEST(DtvPage, ShowsTheFiltersSettingsAndFollowsDxvaUse) {
  FakeFilter f;
  dtv::CDtvPageLogic page;
  int notified = 0;
  page.SetDirtyNotify([&] { ++notified; });
  ASSERT_EQ(page.Connect(&f), S_OK);
  EXPECT_EQ(f.refs, 2);
  // DXVA on: both groups disabled; the settings' radios checked.
  EXPECT_TRUE(page.Checked(dtv::kIdUseDxva));
  EXPECT_TRUE(page.Checked(dtv::kIdCodecH264));
  EXPECT_TRUE(page.Checked(dtv::kIdFourccRgb));
  EXPECT_TRUE(page.Checked(dtv::kIdDisplayFull + 1));
  EXPECT_TRUE(GroupsEnabled(page, false));
  for (int id = dtv::kIdCodecAuto; id <= dtv::kIdCodecH264; ++id) EXPECT_TRUE(page.Enabled(id));

  // Unchecking DXVA enables both groups; checking it again disables them.
  EXPECT_TRUE(page.Command(dtv::kIdUseDxva));
  EXPECT_TRUE(GroupsEnabled(page, true));
  EXPECT_TRUE(page.Command(dtv::kIdUseDxva));
  EXPECT_TRUE(GroupsEnabled(page, false));
  EXPECT_EQ(notified, 2);

  // Choosing H.264 keeps the DXVA box as it was and marks the page dirty.
  EXPECT_TRUE(page.Command(dtv::kIdCodecAuto + 1));
  EXPECT_TRUE(page.Command(dtv::kIdCodecH264));
  EXPECT_TRUE(page.Checked(dtv::kIdUseDxva));
  EXPECT_TRUE(page.Dirty());
  EXPECT_TRUE(page.Command(dtv::kIdUseDxva));
  EXPECT_TRUE(page.Command(dtv::kIdFourccAuto + 2));
  EXPECT_TRUE(page.Command(dtv::kIdDisplayQuarter));
  EXPECT_FALSE(page.Command(1234));

  // Apply writes the four settings in index order.
  ASSERT_EQ(page.Apply(), S_OK);
  EXPECT_EQ(f.set_order, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(f.values[0], 2);
  EXPECT_EQ(f.values[1], 0);
  EXPECT_EQ(f.values[2], 2);
  EXPECT_EQ(f.values[3], 2);
  EXPECT_FALSE(page.Dirty());

  EXPECT_EQ(page.Disconnect(), S_OK);
  EXPECT_EQ(f.refs, 1);
  EXPECT_EQ(page.Disconnect(), E_UNEXPECTED);
  EXPECT_EQ(page.Apply(), E_UNEXPECTED);
}

TEST(DtvPage, FilterWithoutTheInterface) {
  FakeFilter f;
  f.answer = false;
  dtv::CDtvPageLogic page;
  EXPECT_EQ(page.Connect(&f), E_NOINTERFACE);
  EXPECT_FALSE(page.Connected());
  EXPECT_EQ(page.Connect(nullptr), E_POINTER);
  EXPECT_EQ(f.refs, 1);
}

}  // namespace
