-- One slice of check's walk over the keys under the prefix (SCAN, a few hundred keys a slice, so
-- Redis never runs one script over every key while hits wait behind it). With `mend`, mends
-- what loses nothing: a counter missing from the creation order is put back. Everything else is
-- left for a person: keys of the wrong type, counters with bad fields, keys that are not
-- Wickerbell's. A key SCAN gives twice gives its lines twice.
-- KEYS: the creation sequence, the creation-order index.
-- ARGV: the key prefix, mend ("1" or "0"), the SCAN cursor ("0" for the first slice), how many
-- keys to look at.
-- Returns {the next cursor ("0" at the end), the highest creation number mended, left,
-- mendable}: lines naming what is wrong; mendable is what was mended with mend.
local sequence, order, prefix, mend = KEYS[1], KEYS[2], ARGV[1], ARGV[2] == '1'
local counterPrefix = prefix .. 'c:'
local left, mendable, top = {}, {}, 0
local function kindOf(key) return redis.call('TYPE', key).ok end
local function starts(text, head) return text:sub(1, #head) == head end

local orderKind = kindOf(order)
local function listed(name)
  return orderKind == 'zset' and redis.call('ZSCORE', order, name)
end

local function checkCounter(key, name)
  local label = 'counter "' .. name .. '"'
  local kind = kindOf(key)
  if kind ~= 'hash' then
    left[#left + 1] = label .. ': its key holds a ' .. kind .. ', not a hash'
    return
  end
  local f = redis.call('HMGET', key, 'hits', 'since', 'seq')
  if not f[1] then
    left[#left + 1] = label .. ': no hits field'
  else
    local hits = f[1]:match('^%d+$') and tonumber(f[1])
    if not hits or hits > 2147483647 then
      left[#left + 1] = label .. ': hits "' .. f[1] .. '" is not a count from 0 to 2147483647'
    end
  end
  if not (f[2] or ''):match('^%d%d%-%d%d%-%d%d%d%d$') then
    left[#left + 1] = label .. ': date "' .. (f[2] or '') .. '" is not mm-dd-yyyy'
  end
  if not f[1] or listed(name) then return end
  if orderKind ~= 'zset' and orderKind ~= 'none' then
    left[#left + 1] = label .. ': missing from the creation order'
    return
  end
  mendable[#mendable + 1] = label .. ': missing from the creation order, so list does not show it'
  if mend then
    local seq = tonumber(f[3])
    if not seq then
      seq = redis.call('INCR', sequence)
      redis.call('HSET', key, 'seq', seq)
    end
    redis.call('ZADD', order, seq, name)
    if seq > top then top = seq end
  end
end

local pattern = prefix:gsub('[%*%?%[%]\\]', '\\%0') .. '*'
local scanned = redis.call('SCAN', ARGV[3], 'MATCH', pattern, 'COUNT', ARGV[4])
for _, key in ipairs(scanned[2]) do
  if starts(key, counterPrefix) then
    checkCounter(key, key:sub(#counterPrefix + 1))
  elseif key == sequence then
    local kind = kindOf(key)
    if kind ~= 'string' or not redis.call('GET', key):match('^%d+$') then
      left[#left + 1] = 'key ' .. key .. ': not the creation sequence (a whole number)'
    end
  elseif starts(key, prefix .. 'h:') then
    local name = key:sub(#prefix + 3)
    local kind = kindOf(key)
    if kind ~= 'hash' then
      left[#left + 1] = 'history of "' .. name .. '": its key holds a ' .. kind .. ', not a hash'
    elseif redis.call('EXISTS', counterPrefix .. name) == 0 then
      left[#left + 1] = 'history of "' .. name .. '": no such counter'
    end
  elseif key ~= order and not starts(key, prefix .. 'vkey:') and not starts(key, prefix .. 'v:') then
    left[#left + 1] = 'key ' .. key .. ': not one of the counters\' keys'
  end
end
return {scanned[1], top, left, mendable}
