-- Appends every chat line to a file (QUILL_CHAT_LOG, else chat.log in the working directory),
-- one line each, with the time it came.
-- quill bot play.example.org Logger --script examples/bots/chat_logger.lua

local path = os.getenv("QUILL_CHAT_LOG") or "chat.log"
local file = assert(io.open(path, "a"))

function on_chat(msg)
  file:write(os.date("!%Y-%m-%dT%H:%M:%SZ"), " ", msg.kind, " ", msg.text, "\n")
  file:flush()
end

function on_kick(reason)
  file:write(os.date("!%Y-%m-%dT%H:%M:%SZ"), " kicked ", reason, "\n")
  file:flush()
end
