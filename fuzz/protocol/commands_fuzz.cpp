// The command tree over hostile bytes: a failure is about the bytes (truncated, malformed, too
// large); a tree that decodes encodes stably, and parsing commands against it (its own names, with
// its redirects and cycles) ends with an answer.
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_check.hpp"
#include "protocol/commands.hpp"

namespace {

using namespace quill::protocol;

bool byte_error(const quill::Error& error) {
    return error.is(quill::ErrorKind::Truncated) || error.is(quill::ErrorKind::Malformed) ||
           error.is(quill::ErrorKind::TooLarge);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto tree = decode_body<play::Commands>(bytes);
    if (!tree) {
        FUZZ_CHECK(byte_error(tree.error()));
    } else {
        const auto encoded = play::encode(*tree).take();
        auto again = decode_body<play::Commands>(encoded);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *tree);
        // Walk the tree with the words it names, so literals match and arguments are tried.
        std::string command;
        for (const auto& node : tree->nodes) {
            if (node.name.empty() || command.size() > 4096) continue;
            if (!command.empty()) command += ' ';
            command += node.name;
        }
        for (std::string_view text :
             {std::string_view(command), std::string_view("say hi there"), std::string_view("a")}) {
            if (auto arguments = signable_arguments(*tree, text)) {
                for (const auto& argument : *arguments) FUZZ_CHECK(text.ends_with(argument.value));
            }
        }
    }
    auto signed_command = decode_body<play::SignedChatCommand>(bytes);
    if (!signed_command) {
        FUZZ_CHECK(byte_error(signed_command.error()));
    } else {
        FUZZ_CHECK(signed_command->arguments.size() <= play::SignedChatCommand::MAX_ARGUMENTS);
        FUZZ_CHECK(play::encode(*signed_command).bytes() == std::vector<std::uint8_t>(bytes.begin(), bytes.end()) ||
                   decode_body<play::SignedChatCommand>(play::encode(*signed_command).bytes()).has_value());
    }
    return 0;
}
