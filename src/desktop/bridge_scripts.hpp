// The scripts that the window places in the page's top frame at document start.
//
// Two script worlds meet on the document through three DOM events whose detail is JSON text:
//   "telva-bridge:call"  page -> bridge   {"id":n,"kind":"invoke","name":…,"args":"<json>"}
//                                         {"id":n,"kind":"open","url":…}
//   "telva-bridge:reply" bridge -> page   {"id":n,"ok":true,"value":…} | {"id":n,"ok":false,"error":"…"}
//   "telva-bridge:event" bridge -> page   {"event":…,"payload":…}
// The bridge world is ours alone: the page's scripts never run in it, it exists only in the
// top frame, and only it holds the message handler that reaches the application.
#pragma once

#include <string_view>

namespace telva::desktop::scripts {

// Name of the script world of the bridge and of its message handler.
inline constexpr std::string_view kBridgeWorld = "telva-bridge";
inline constexpr std::string_view kMessageHandler = "telvaBridge";

// Main world: `window.telvaDesk` (invoke, listen) and the hand-over of external links that
// open a new browsing context to the opener.
extern const std::string_view kPageInterface;

// Bridge world: forwards calls to the message handler and answers back; defines
// `telvaBridgeDispatch(message)`, which the window calls to deliver an event.
extern const std::string_view kBridge;

}  // namespace telva::desktop::scripts
