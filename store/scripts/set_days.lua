-- The views of the dates an import of days names, set in one step; the counter's other days and
-- months are kept. Then, as a hit does, the days that lie the kept number of days or more before
-- the newest are folded into their months ("yyyy-mm"), as the data file's place holds them
-- (HistoryPlace::SetDates); a day the import did not name whose month it gave is dropped instead.
-- KEYS: the counter's hash, its history hash.
-- ARGV: the number of days kept, then date, views, date, views, ... (each date once; "0" views
-- clears the date).
-- Returns 0 when there is no such counter (nothing changed), else 1.
local counter, history = KEYS[1], KEYS[2]
if redis.call('EXISTS', counter) == 0 then return 0 end
local kept = tonumber(ARGV[1])
local given = {}
for i = 2, #ARGV, 2 do
  given[ARGV[i]] = true
  if ARGV[i + 1] == '0' then
    redis.call('HDEL', history, ARGV[i])
  else
    redis.call('HSET', history, ARGV[i], ARGV[i + 1])
  end
end

-- Days since 1970-01-01 of "yyyy-mm-dd" (the civil calendar's arithmetic over 400-year eras).
local function dayNumber(date)
  local y, m, d = tonumber(date:sub(1, 4)), tonumber(date:sub(6, 7)), tonumber(date:sub(9, 10))
  if m <= 2 then y = y - 1 end
  local era = math.floor(y / 400)
  local yoe = y - era * 400
  local doy = math.floor((153 * ((m + 9) % 12) + 2) / 5) + d - 1
  local doe = yoe * 365 + math.floor(yoe / 4) - math.floor(yoe / 100) + doy
  return era * 146097 + doe - 719468
end

local days = {}
local newest = nil
for _, field in ipairs(redis.call('HKEYS', history)) do
  if field:match('^%d%d%d%d%-%d%d%-%d%d$') then
    local day = dayNumber(field)
    days[field] = day
    if newest == nil or day > newest then newest = day end
  end
end
for field, day in pairs(days) do
  if newest - day >= kept then
    -- A day the import did not name whose month it gave: that month holds it already.
    if given[field] or not given[field:sub(1, 7)] then
      redis.call('HINCRBY', history, field:sub(1, 7), redis.call('HGET', history, field))
    end
    redis.call('HDEL', history, field)
  end
end
return 1
