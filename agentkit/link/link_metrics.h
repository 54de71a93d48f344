// The gateway link's figures in the process registry: whether a link is up, how often it was
// restarted, and the commands received by type and outcome.
#pragma once

#include <string_view>

namespace agentkit::link {

void RecordLinkUp(bool up);
void RecordLinkRestart();
// `type`: the command's member (thing, config, property, write, writes, delete, action,
// communication_status, none) or "undecodable".
void RecordCommand(std::string_view type, bool succeeded);

}  // namespace agentkit::link
