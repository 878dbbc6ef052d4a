-- The last step of check: the creation sequence against the highest creation number the walks
-- over the keys and the order found in use; with `mend`, raised to it.
-- KEYS: the creation sequence. ARGV: that highest number, mend ("1" or "0").
-- Returns {left, mendable}.
local sequence, top, mend = KEYS[1], tonumber(ARGV[1]), ARGV[2] == '1'
local mendable = {}
local kind = redis.call('TYPE', sequence).ok
if kind == 'string' then
  local last = tonumber(redis.call('GET', sequence):match('^%d+$') or '')
  if last and last < top then
    mendable[1] = 'key ' .. sequence .. ': ' .. last .. ' is behind the creation number ' .. top ..
      ' in use, so new counters would share numbers'
    if mend then redis.call('SET', sequence, top) end
  end
elseif kind == 'none' and top > 0 then
  mendable[1] = 'key ' .. sequence .. ': missing, while creation numbers up to ' .. top .. ' are in use'
  if mend then redis.call('SET', sequence, top) end
end
return {{}, mendable}
