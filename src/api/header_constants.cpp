// The frame end text the reader delivers comes from the wire's constants, which the protocol
// layer keeps without the public header (it is the standard library only, and the reference
// server shares it). Here, where both are in sight, a change to either side fails the build.
#include <algorithm>

#include "halvic.h"
#include "protocol/wire.h"

static_assert(sizeof HALVIC_FRAME_END_TEXT - 1 == HALVIC_FRAME_END_LENGTH);
static_assert(halvic::kFrameEndText.size() == HALVIC_FRAME_END_LENGTH &&
              std::equal(halvic::kFrameEndText.begin(), halvic::kFrameEndText.end(),
                         HALVIC_FRAME_END_TEXT));
