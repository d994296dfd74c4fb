// The connector over the platform's accelerator: which row it locks, what GetDxvaInfo reports,
// and the refusals (H.264, no accelerator, nothing accepted).
#include <gtest/gtest.h>

#include <cstring>

#include "dxva/accelerator.h"
#include "dxvaconn/dxvaconn.h"

using namespace vantra::dxvaconn;
using vantra::dxva::Accelerator;
using vantra::dxva::AcceleratorSettings;

namespace {

// Owns one connector for the enclosing scope. The destructor closes it even when an ASSERT leaves
// the test body early.
struct Conn {
  IDxvaConnector* c = CreateIDxvaConnector();
  ~Conn() { CloseIDxvaConnector(c); }
};

TEST(DxvaConnector, LocksTheFirstAcceptedRowAndReportsIt) {
  struct Case {
    std::vector<int> rows;
    int locked;
    GUID mode;
  };
  // With every row accepted, row 0 wins. With {7, 8}, row 7 is locked and the reported mode
  // becomes C, and {3} shows that rows refused earlier are passed over.
  const Case cases[] = {{{0, 1, 3, 6, 7, 8}, 0, kModeMpeg2A}, {{7, 8}, 7, kModeMpeg2C}, {{3}, 3, kModeMpeg2A}};
  for (const Case& k : cases) {
    AcceleratorSettings s;
    s.width = 352;
    s.height = 288;
    s.surfaces = 6;
    s.pairs = 3;
    s.accepted_rows = k.rows;
    Accelerator a(s);
    Conn conn;
    EXPECT_FALSE(conn.c->IsConnected());
    DxvaConnectorInfo info;
    // Before Connect there is nothing to report, so the call must fail rather than return S_OK.
    EXPECT_EQ(conn.c->GetDxvaInfo(&info), E_FAIL);
    ASSERT_EQ(conn.c->Connect(&a, 352, 288), S_OK);
    EXPECT_TRUE(conn.c->IsConnected());
    ASSERT_EQ(conn.c->GetDxvaInfo(&info), S_OK);
    EXPECT_EQ(info.accelerator, &a);
    EXPECT_TRUE(*info.mode == k.mode);
    ASSERT_TRUE(a.locked());
    EXPECT_EQ(a.locked()->flags, vantra::dxva::Mpeg2ConfigRow(k.locked));
    // The locked row's 12 flag bytes must also appear in the reported configuration, 64 bytes in.
    EXPECT_EQ(std::memcmp(info.config + 64, a.locked()->flags.data(), 12), 0);
    // The count follows s.pairs, which is 3 here, and the next entry's size follows
    // s.residual_bytes.
    EXPECT_EQ(info.buffer_info[2].num_buffers, 3u);
    EXPECT_EQ(info.buffer_info[3].bytes_to_allocate, s.residual_bytes);
    EXPECT_EQ(info.surfaces, 6);
    EXPECT_EQ(info.width, 352);
    EXPECT_EQ(info.height, 288);
    EXPECT_EQ(conn.c->Disconnect(), S_OK);
    EXPECT_FALSE(conn.c->IsConnected());
  }
}

TEST(DxvaConnector, Refusals) {
  AcceleratorSettings s;
  Accelerator a(s);
  {
    Conn conn;
    conn.c->SetDxvaConfig(kFamilyH264, 16);
    EXPECT_EQ(conn.c->Connect(&a, 720, 576), E_FAIL) << "no H.264 codec behind DXVA: software decoding";
    EXPECT_FALSE(conn.c->IsConnected());
    EXPECT_NE(conn.c->Connect(nullptr, 720, 576), S_OK);
  }
  {
    // An empty list makes the accelerator refuse each row, so Connect runs out of candidates.
    s.accepted_rows = {};
    Accelerator none(s);
    Conn conn;
    EXPECT_EQ(conn.c->Connect(&none, 720, 576), E_FAIL);
  }
  {
    Conn conn;
    // The second argument comes back below as max_surfaces, without any Connect call.
    conn.c->SetDxvaConfig(kFamilyMpeg2, 5);
    UncompSurfacesInfo u;
    ASSERT_EQ(conn.c->GetUncompSurfacesInfo(&a, &kModeMpeg2C, &u), S_OK);
    EXPECT_EQ(u.max_surfaces, 5u);
    EXPECT_EQ(u.fourcc, vantra::dxva::kFourccNv12);
    const GUID h264 = ModeH264(0);
    EXPECT_EQ(conn.c->GetUncompSurfacesInfo(&a, &h264, &u), E_FAIL);
    uint32_t size = 0;
    void* data = nullptr;
    ASSERT_EQ(conn.c->GetCreateVideoAcceleratorData(&kModeMpeg2A, &size, &data), S_OK);
    // The block must be exactly one ConnectModeData carrying the requested mode.
    EXPECT_EQ(size, sizeof(ConnectModeData));
    EXPECT_TRUE(static_cast<ConnectModeData*>(data)->mode == kModeMpeg2A);
    EXPECT_EQ(conn.c->SetUncompSurfacesInfo(1), E_FAIL);
  }
}

}  // namespace
