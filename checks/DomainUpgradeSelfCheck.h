#pragma once

// Worked examples of how a model reply is split and shown and how records
// read across an upgrade: reply parsing, the streaming cut, the prompt
// blocks, the Markdown export and an old consultation's decoding. No store,
// file, settings or network.

namespace DomainUpgradeSelfCheck {

// Throws CoachError "Domain upgrade: <case>" for the first case that fails;
// an error of the JSON coders in the legacy case passes through unchanged.
void run();

}  // namespace DomainUpgradeSelfCheck
