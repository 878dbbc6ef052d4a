-- One hit, atomically: find or create the counter's hash and apply the rules of
-- store/counter_store.h.
-- A counted hit adds one to the day's field of the counter's history hash too; the day's first
-- view folds the days that left the kept window into their months ("yyyy-mm"), so no other job
-- trims the hash.
-- KEYS: the counter's hash, the creation sequence, the creation-order index, the history hash.
-- ARGV: the name as indexed, reset, count, create ("1" or "0"), today ("mm-dd-yyyy"), the day
-- ("yyyy-mm-dd", "" for no history), the first day kept ("yyyy-mm-dd"), the counters the site
-- may hold before it creates no more ("0" for no limit).
-- Returns {0} for a missing counter not created, {2} for one not created as the site holds the
-- limit, {3, hits, since, the day's views} for one created, else {1, hits, since, the day's
-- views}.
local counter, sequence, order, history = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
local name, reset, count, create, today = ARGV[1], ARGV[2] == '1', ARGV[3] == '1', ARGV[4] == '1', ARGV[5]
local day, firstKept, limit = ARGV[6], ARGV[7], tonumber(ARGV[8] or '0') or 0
local largest = 2147483647

local function keepDay()
  if day == '' then return 0 end
  if not count then return tonumber(redis.call('HGET', history, day) or '0') end
  local views = redis.call('HINCRBY', history, day, 1)
  if views == 1 then
    for _, field in ipairs(redis.call('HKEYS', history)) do
      if #field == 10 and field < firstKept then
        redis.call('HINCRBY', history, field:sub(1, 7), redis.call('HGET', history, field))
        redis.call('HDEL', history, field)
      end
    end
  end
  return views
end

local stored = redis.call('HMGET', counter, 'hits', 'since')
if not stored[1] then
  if not create then return {0} end
  if limit > 0 and redis.call('ZCARD', order) >= limit then return {2} end
  local hits = count and 1 or 0
  local seq = redis.call('INCR', sequence)
  redis.call('HSET', counter, 'hits', hits, 'since', today, 'seq', seq)
  redis.call('ZADD', order, seq, name)
  return {3, hits, today, keepDay()}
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
return {1, hits, since, keepDay()}
