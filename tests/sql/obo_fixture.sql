-- The OBO stored functions for the tests, driven by rules the tests write.
--
-- obo_rules: what request_obo / response_obo answer for a caller (direction, user, API id as the
-- module sends it). Without a rule: no row. With one, by its action:
--   'row'               one row (out_user, out_api)
--   'none'              no row
--   'unique_violation'  fails with a unique-constraint violation (constraint obo_probe_pkey)
--   'syntax_error'      fails with a syntax error
--   'sleep'             sleeps sleep_seconds, then answers one row
-- obo_terminations: what original_call_terminated returns for a caller (1 without a rule; a
-- NULL result returns NULL); action as above.
-- obo_calls: every call with its arguments, in order (kept only when the call succeeds).

CREATE TABLE obo_rules (
  direction text NOT NULL CHECK (direction IN ('request', 'response')),
  for_user text NOT NULL,
  for_api text NOT NULL,
  action text NOT NULL DEFAULT 'row',
  out_user text,
  out_api text,
  sleep_seconds double precision NOT NULL DEFAULT 0,
  PRIMARY KEY (direction, for_user, for_api)
);

CREATE TABLE obo_terminations (
  for_user text NOT NULL,
  for_api text NOT NULL,
  action text NOT NULL DEFAULT 'row',
  result integer,
  sleep_seconds double precision NOT NULL DEFAULT 0,
  PRIMARY KEY (for_user, for_api)
);

CREATE TABLE obo_calls (
  id bigserial PRIMARY KEY,
  fn text NOT NULL,
  nmers bigint[],
  api_user text,
  api_id text,
  obo_user text,
  obo_api text
);

CREATE TABLE obo_probe (k text CONSTRAINT obo_probe_pkey PRIMARY KEY);

CREATE FUNCTION obo_act(action text, secs double precision) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  IF action = 'unique_violation' THEN
    INSERT INTO obo_probe VALUES ('x');
    INSERT INTO obo_probe VALUES ('x');
  ELSIF action = 'syntax_error' THEN
    EXECUTE 'SELEC 1';
  ELSIF action = 'sleep' THEN
    PERFORM pg_sleep(secs);
  END IF;
END $$;

-- What the rules answer for one caller.
CREATE FUNCTION obo_answer(dir text, caller text, caller_api text)
RETURNS TABLE (user_name text, api text) LANGUAGE plpgsql AS $$
DECLARE
  r obo_rules%ROWTYPE;
BEGIN
  SELECT * INTO r FROM obo_rules WHERE direction = dir AND for_user = caller AND for_api = caller_api;
  IF NOT FOUND THEN RETURN; END IF;
  PERFORM obo_act(r.action, r.sleep_seconds);
  IF r.action = 'none' THEN RETURN; END IF;
  user_name := r.out_user;
  api := r.out_api;
  RETURN NEXT;
END $$;

CREATE FUNCTION request_obo(nmers bigint[], api_user text, api_id text)
RETURNS TABLE (user_name text, api text) LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO obo_calls (fn, nmers, api_user, api_id) VALUES ('request_obo', $1, $2, $3);
  RETURN QUERY SELECT * FROM obo_answer('request', $2, $3);
END $$;

CREATE FUNCTION response_obo(nmers bigint[], api_user text, api_id text, obo_user text, obo_api text)
RETURNS TABLE (user_name text, api text) LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO obo_calls (fn, nmers, api_user, api_id, obo_user, obo_api)
    VALUES ('response_obo', $1, $2, $3, $4, $5);
  RETURN QUERY SELECT * FROM obo_answer('response', $2, $3);
END $$;

CREATE FUNCTION original_call_terminated(api_user text, api_id text) RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  r obo_terminations%ROWTYPE;
BEGIN
  INSERT INTO obo_calls (fn, api_user, api_id) VALUES ('original_call_terminated', $1, $2);
  SELECT * INTO r FROM obo_terminations WHERE for_user = $1 AND for_api = $2;
  IF NOT FOUND THEN RETURN 1; END IF;
  PERFORM obo_act(r.action, r.sleep_seconds);
  RETURN r.result;
END $$;

-- Empties the rules and the call log.
CREATE FUNCTION obo_reset() RETURNS void LANGUAGE sql AS $$
  TRUNCATE obo_rules, obo_terminations, obo_calls, obo_probe;
$$;
