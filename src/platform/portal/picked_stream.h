#pragma once

// Streams of whatever the user picks in the ScreenCast portal's dialog (a
// monitor or a window), or of what a restore token of an earlier pick names
// (restore_tokens.h), consumed over PipeWire (pipewire/node_stream.h).
//
// The token of a pick is kept under the listed entry's key, so streaming the
// same entry again asks no second time; a token the portal refuses is
// forgotten and the dialog shown. The user dismissing the dialog fails the
// start as a refused permission; a stop while the dialog is open gives the
// start up. The stream ends by itself, through the delegate, when the cast
// ends (the user stopped it from the desktop, the window closed): "the
// screen cast of the chosen window ended".

#include <memory>
#include <string>

#include "platform/capture_core/audio_source.h"
#include "platform/capture_service.h"

namespace vesk::platform::portal {

// What the dialog offers to pick.
enum class PickKind { window, monitor };

struct PickRequest {
  std::string busAddress;      // the session bus the portal is on
  std::string stateDirectory;  // where restore tokens are kept; empty: nowhere
  std::string tokenKey;        // the listed entry's key of its token ("window:1")
  PickKind kind = PickKind::window;
};

// A stream of what the user picks; the dialog opens when the stream starts.
std::shared_ptr<Stream> makePickedStream(PickRequest request, const StreamConfiguration::Settings& settings,
                                         std::shared_ptr<StreamDelegate> delegate,
                                         std::shared_ptr<const capture_core::AudioSource> audio);

}  // namespace vesk::platform::portal
