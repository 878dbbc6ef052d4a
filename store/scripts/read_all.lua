-- One slice of the counters in creation order, each with its views of a run of days: a list
-- walks the order a slice at a time, so Redis never runs one script over every counter while
-- hits wait behind it. Each counter is read whole.
-- KEYS: the creation-order index.
-- ARGV: the counters' key prefix, the history key prefix, the creation number after which the
-- slice starts ("" for the first), the most entries to read, then the days ("yyyy-mm-dd"), none
-- for a list without views.
-- Returns {the last creation number read ("" when the order is read to its end), name, hits,
-- since, views of each day..., name, ...}; a day without views is 0.
-- Entries sharing a creation number (only a hand-made order has them) are read in one slice, so
-- a number alone tells where the next slice starts.
local order, counterPrefix, historyPrefix, after = KEYS[1], ARGV[1], ARGV[2], ARGV[3]
local most = tonumber(ARGV[4])
local days = {}
for i = 5, #ARGV do days[#days + 1] = ARGV[i] end
local from = after == '' and '-inf' or '(' .. after
local entries = redis.call('ZRANGEBYSCORE', order, from, '+inf', 'WITHSCORES', 'LIMIT', 0, most)
local names, last = {}, ''
for i = 1, #entries, 2 do names[#names + 1] = entries[i] end
if #names == most then
  last = entries[#entries]
  while #names > 0 and entries[2 * #names] == last do names[#names] = nil end
  for _, name in ipairs(redis.call('ZRANGEBYSCORE', order, last, last)) do names[#names + 1] = name end
end
local out = {last}
for _, name in ipairs(names) do
  local stored = redis.call('HMGET', counterPrefix .. name, 'hits', 'since')
  if stored[1] then
    out[#out + 1] = name
    out[#out + 1] = stored[1]
    out[#out + 1] = stored[2] or ''
    if #days > 0 then
      local views = redis.call('HMGET', historyPrefix .. name, unpack(days))
      for i = 1, #days do out[#out + 1] = views[i] or '0' end
    end
  end
end
return out
