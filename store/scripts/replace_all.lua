-- Every counter replaced, in one step: the old ones removed, the new ones written in the given
-- order. Every key is checked before the first change, so an error leaves everything as it was.
-- KEYS: the creation sequence, the creation-order index.
-- ARGV: the counters' key prefix, then name, hits, since for each counter in order.
-- A counter that stays keeps its history hash (P h:NAME beside P c:NAME); one removed loses it.
local sequence, order, prefix = KEYS[1], KEYS[2], ARGV[1]
local old = redis.call('ZRANGE', order, 0, -1)
for i = 2, #ARGV, 3 do
  local kind = redis.call('TYPE', prefix .. ARGV[i]).ok
  if kind ~= 'none' and kind ~= 'hash' then
    return redis.error_reply('WRONGTYPE a counter key holds a ' .. kind)
  end
end
local staying = {}
for i = 2, #ARGV, 3 do staying[ARGV[i]] = true end
local historyPrefix = prefix:sub(1, -3) .. 'h:'
for _, name in ipairs(old) do
  redis.call('DEL', prefix .. name)
  if not staying[name] then redis.call('DEL', historyPrefix .. name) end
end
redis.call('DEL', order, sequence)
local seq = 0
for i = 2, #ARGV, 3 do
  seq = seq + 1
  redis.call('DEL', prefix .. ARGV[i])
  redis.call('HSET', prefix .. ARGV[i], 'hits', ARGV[i + 1], 'since', ARGV[i + 2], 'seq', seq)
  redis.call('ZADD', order, seq, ARGV[i])
end
if seq > 0 then redis.call('SET', sequence, seq) end
return seq
