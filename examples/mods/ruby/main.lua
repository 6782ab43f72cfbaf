-- Runs once when `quill mods` loads this mod; `mc` is the host's API table.
mc.log("ruby", "hello from quill " .. mc.version)

local blocks = { { "ruby:ruby_block", "Ruby Block" }, { "ruby:ruby_ore", "Ruby Ore" } }
for _, block in ipairs(blocks) do
    mc.register_block(block[1], block[2])
end

-- Bad arguments raise ordinary Lua errors, which a mod may catch.
local ok, err = pcall(mc.log, "ruby")
if not ok then mc.log("ruby", "caught: " .. err) end
