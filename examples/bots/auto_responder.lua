-- Answers other players who say the bot's name, and says who joined or died.
-- quill bot play.example.org Helper --script examples/bots/auto_responder.lua --reconnect

local answered = 0

function on_join()
  bot.log("joined as " .. bot.name())
end

function on_chat(msg)
  if (msg.kind ~= "player" and msg.kind ~= "disguised") or msg.sender == bot.name() then return end
  if string.find(string.lower(msg.text), string.lower(bot.name()), 1, true) then
    answered = answered + 1
    bot.chat("Hi " .. msg.sender .. "! (" .. answered .. ")")
  end
end

function on_death(text)
  bot.log("died: " .. text)
end
