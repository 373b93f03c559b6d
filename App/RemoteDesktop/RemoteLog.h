#pragma once
// Where the remote desktop's log lines go. Every line starts with "远程桌面：". The program points
// the sink at its app-wide log when it starts; until then (and in tools) lines go to stderr.
// Callable from any thread.

#include <functional>
#include <string>
#include <string_view>

namespace veltrune::rd {

// The app-wide log's levels.
enum class RemoteLogLevel : int { debug = 0, info = 1, warning = 2, error = 3 };

using RemoteLogSink = std::function<void(RemoteLogLevel, const std::string&)>;

// Replaces the sink; returns the previous one. An empty sink restores stderr.
RemoteLogSink setRemoteLogSink(RemoteLogSink sink);

// Logs "远程桌面：" followed by message.
void remoteLog(RemoteLogLevel level, std::string_view message);

// The system's text for an errno value, for log lines and error texts.
std::string errnoText(int error);

inline constexpr std::string_view kRemoteLogPrefix = "远程桌面：";

}  // namespace veltrune::rd
