-- Stays in the world: looks alive every 30 seconds and says why it left when it is thrown out.
-- Run it with --reconnect to come back after kicks and restarts:
-- quill bot play.example.org Idler --script examples/bots/idler.lua --reconnect

local PERIOD = 30

local function keep_busy()
  bot.command("me is still here")
  bot.after(PERIOD, keep_busy)
end

function on_join()
  bot.log("in the world")
  bot.after(PERIOD, keep_busy)
end

function on_kick(reason)
  bot.log("kicked: " .. reason)
end

function on_disconnect(reason)
  bot.log("disconnected: " .. reason)
end

function on_respawn()
  bot.log("back on my feet")
end
