// osk88vcap's output streams (capture, preview, VBI) and the analog input: opening with a
// format object, the stream's control and data requests, the field slots of the video and VBI
// channels in the DMA common buffer, and the servicing of the slots that ran from the DPCs.
#pragma once

#include "drvcommon/frame_info.h"
#include "vcap88/adapter.h"

namespace vcap88 {

// KS_FRAME_INFO and KS_VBI_FRAME_INFO after a completed buffer's stream header.
using drvcommon::FrameInfo;
using drvcommon::KS_VBI_FLAG_TVTUNER_CHANGE;
using drvcommon::KS_VBI_FLAG_VBIINFOHEADER_CHANGE;
using drvcommon::VbiFrameInfo;

// The decimation mask for a capture frame interval: 525-line standards at up to 30 frames a
// second, the others at up to 25.
uint32_t decimation_mask(bool is525, int64_t interval);

// SRB_OPEN_STREAM of streams 0 to 3 (the stream number checked by the caller).
void OpenStreamWithFormat(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb);
// SRB_CLOSE_STREAM: the stream's hardware stops, its buffers are cancelled, its slots freed.
void CloseStreamData(VcapDevice* d, ULONG number);
// From the video and VBI DPCs: services the slots that ran since the last visit.
void ServiceChannel(VcapDevice* d, bool vbi);
// The class asks for a request back: searched in the four queues and the slots.
bool CancelStreamRequest(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb);
// Set-up of the stream machinery when the board starts.
void InitStreams(VcapDevice* d);

}  // namespace vcap88
