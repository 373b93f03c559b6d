#include "Records/Envelopes.h"

namespace veltrune::codec {

SsoAuthorizeData Codec<SsoAuthorizeData>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return SsoAuthorizeData{
      .url = in.required<std::string>("url"),
      .platform = in.required<std::string>("platform"),
  };
}

NodeListResponseV2 Codec<NodeListResponseV2>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return NodeListResponseV2{
      .code = in.required<std::int64_t>("code"),
      .data = in.required<NodeListResponseV2Data>("data"),
      .message = in.required<std::string>("message"),
  };
}

NotesEnvelope Codec<NotesEnvelope>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return NotesEnvelope{
      .code = in.required<std::int64_t>("code"),
      .data = in.optional<std::vector<std::string>>("data"),
  };
}

TeamNavEnvelope Codec<TeamNavEnvelope>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return TeamNavEnvelope{
      .code = in.required<std::int64_t>("code"),
      .message = in.optional<std::string>("message"),
      .data = in.optional<TeamNav>("data"),
  };
}

}  // namespace veltrune::codec
