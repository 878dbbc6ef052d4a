-- Takes back one view's mark on the recent-visitor table (visitors/redis_visitor_marks.h) when that
-- view's hit was not counted: the mark goes only while it still holds this view's token, so a
-- mark another view set since (after this one expired, say) stays.
-- KEYS: the visitor's mark. ARGV: this view's token.
-- Returns 1 when the mark was taken back, 0 when it was not this view's (or is gone).
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
