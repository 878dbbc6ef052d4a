-- The counters' keys under the prefix checked and, with `mend`, mended where that loses nothing:
-- a counter missing from the creation order is put back, an order entry without a counter is
-- dropped, a creation sequence behind the numbers in use is raised. Everything else is left for
-- a person: keys of the wrong type, counters with bad fields, keys that are not Wickerbell's.
-- KEYS: the creation sequence, the creation-order index.
-- ARGV: the key prefix, mend ("1" or "0").
-- Returns {left, mendable}: lines naming what is wrong; mendable is what was mended with mend.
local sequence, order, prefix, mend = KEYS[1], KEYS[2], ARGV[1], ARGV[2] == '1'
local counterPrefix = prefix .. 'c:'
local left, mendable = {}, {}
local function kindOf(key) return redis.call('TYPE', key).ok end
local function starts(text, head) return text:sub(1, #head) == head end

local orderKind = kindOf(order)
local listed, top = {}, 0
if orderKind == 'zset' then
  local entries = redis.call('ZRANGE', order, 0, -1, 'WITHSCORES')
  for i = 1, #entries, 2 do
    local seq = tonumber(entries[i + 1])
    listed[entries[i]] = seq
    if seq > top then top = seq end
  end
elseif orderKind ~= 'none' then
  left[#left + 1] = 'key ' .. order .. ': a ' .. orderKind .. ', not the creation order (a sorted set)'
end

local counters = {}
local pattern = prefix:gsub('[%*%?%[%]\\]', '\\%0') .. '*'
for _, key in ipairs(redis.call('KEYS', pattern)) do
  if starts(key, counterPrefix) then
    local name = key:sub(#counterPrefix + 1)
    local label = 'counter "' .. name .. '"'
    local kind = kindOf(key)
    if kind ~= 'hash' then
      left[#left + 1] = label .. ': its key holds a ' .. kind .. ', not a hash'
    else
      local f = redis.call('HMGET', key, 'hits', 'since', 'seq')
      if not f[1] then
        left[#left + 1] = label .. ': no hits field'
      else
        counters[name] = true
        local hits = f[1]:match('^%d+$') and tonumber(f[1])
        if not hits or hits > 2147483647 then
          left[#left + 1] = label .. ': hits "' .. f[1] .. '" is not a count from 0 to 2147483647'
        end
      end
      if not (f[2] or ''):match('^%d%d%-%d%d%-%d%d%d%d$') then
        left[#left + 1] = label .. ': date "' .. (f[2] or '') .. '" is not mm-dd-yyyy'
      end
      if f[1] and not listed[name] and orderKind ~= 'zset' and orderKind ~= 'none' then
        left[#left + 1] = label .. ': missing from the creation order'
      elseif f[1] and not listed[name] then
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
    end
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

for name in pairs(listed) do
  if not counters[name] and redis.call('EXISTS', counterPrefix .. name) == 0 then
    mendable[#mendable + 1] = 'creation order: "' .. name .. '" has no counter'
    if mend then redis.call('ZREM', order, name) end
  end
end
if kindOf(sequence) == 'string' then
  local last = tonumber(redis.call('GET', sequence):match('^%d+$') or '')
  if last and last < top then
    mendable[#mendable + 1] = 'key ' .. sequence .. ': ' .. last .. ' is behind the creation number ' ..
      top .. ' in use, so new counters would share numbers'
    if mend then redis.call('SET', sequence, top) end
  end
elseif kindOf(sequence) == 'none' and top > 0 then
  mendable[#mendable + 1] = 'key ' .. sequence .. ': missing, while creation numbers up to ' .. top ..
    ' are in use'
  if mend then redis.call('SET', sequence, top) end
end
table.sort(left)
table.sort(mendable)
return {left, mendable}
