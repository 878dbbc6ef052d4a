-- One hit, atomically: find or create the counter's hash and apply the rules of
-- store/counter_store.h.
-- KEYS: the counter's hash, the creation sequence, the creation-order index.
-- ARGV: the name as indexed, reset, count, create ("1" or "0"), today ("mm-dd-yyyy").
-- Returns {0} for a missing counter not created, else {1, hits, since}.
local counter, sequence, order = KEYS[1], KEYS[2], KEYS[3]
local name, reset, count, create, today = ARGV[1], ARGV[2] == '1', ARGV[3] == '1', ARGV[4] == '1', ARGV[5]
local largest = 2147483647

local stored = redis.call('HMGET', counter, 'hits', 'since')
if not stored[1] then
  if not create then return {0} end
  local hits = count and 1 or 0
  local seq = redis.call('INCR', sequence)
  redis.call('HSET', counter, 'hits', hits, 'since', today, 'seq', seq)
  redis.call('ZADD', order, seq, name)
  return {1, hits, today}
end

local hits = tonumber(stored[1])
local since = stored[2] or ''
if not hits then return redis.error_reply('ERR stored hits are not a number') end
if reset then
  hits = 0
  since = today
end
if count and hits < largest then hits = hits + 1 end
if reset or count then
  redis.call('HSET', counter, 'hits', string.format('%d', hits), 'since', since)
end
return {1, hits, since}
