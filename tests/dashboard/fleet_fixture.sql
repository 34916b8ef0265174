-- The fleet view's test and benchmark data, in the collector's schema (made first by
-- fleet_schema): :machines machines, three applications (one hostile), five data-class
-- versions, :records records spread over the last :days days, each machine's records filed
-- machine-number minutes after they were stored; one to four consent changes of four machines
-- in five (made by the applications in turn, the hostile one too), and one machine's database
-- made afresh, its one change numbered 1 and yet its newest. psql -v machines=N -v records=N
-- -v days=N.
BEGIN;
INSERT INTO machines(machine_id, first_seen)
  SELECT 'machine-' || lpad(i::text, 4, '0'), now() - interval '100 days'
  FROM generate_series(1, :machines) i;
INSERT INTO applications(name)
  VALUES ('Photo Editor'), ('Mail'), ('<img src=x onerror="window.pwned=1">');
INSERT INTO data_classes(application_id, class_id, version, name)
  SELECT a.id, c.class_id, c.version, c.class_id || ' events'
  FROM (VALUES ('Photo Editor', 'PageView', '1'), ('Photo Editor', 'PageView', '2'),
               ('Photo Editor', 'Export', '1'), ('Mail', 'Compose', '1'),
               ('<img src=x onerror="window.pwned=1">', '<b>Bold</b>', '1'))
       AS c(app, class_id, version)
  JOIN applications a ON a.name = c.app;
-- Ten sessions per machine and application.
INSERT INTO sessions(machine_id, application_id, session_id, app_version, session_number,
                     user_id, os_version, environment, start_time)
  SELECT m.id, a.id, m.id || '-' || a.id || '-' || k, '1.0', k,
         '{00000000-0000-4000-8000-00000000beef}', 'Linux 6.1', 'test', '2027-01-01T00:00:00Z'
  FROM machines m CROSS JOIN applications a CROSS JOIN generate_series(1, 10) k;
-- Each application's sessions by session number and machine: every machine is active all
-- along, its sessions follow one another in time, and its newest session is its newest row.
CREATE TEMP TABLE fixture_sessions AS
  SELECT s.id, s.application_id, s.machine_id AS machine, s.session_number,
         (dense_rank() OVER (ORDER BY s.machine_id) - 1)::int AS machine_rank
  FROM sessions s;
CREATE INDEX ON fixture_sessions(application_id, session_number, machine_rank);
CREATE TEMP TABLE fixture_classes AS
  SELECT id, application_id, (row_number() OVER (ORDER BY id) - 1)::int AS k FROM data_classes;
INSERT INTO events(session_id, record_number, data_class_id, event_time, record, stored_at,
                   received_at, stream_sequence)
  SELECT s.id, i, c.id, to_char(t.at, 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
         jsonb_build_object('n', i), t.at, t.at + s.machine * interval '1 minute', i
  FROM generate_series(0, :records - 1) i
  CROSS JOIN LATERAL (SELECT now() - interval '1 minute' * :machines
                             - (interval '1 day' * :days) * (1 - i::float8 / :records) AS at) t
  -- Data class k takes k + 1 of every 15 records, so that no two lines of a chart coincide.
  JOIN fixture_classes c ON c.k = CASE WHEN i % 15 < 1 THEN 0 WHEN i % 15 < 3 THEN 1
                                       WHEN i % 15 < 6 THEN 2 WHEN i % 15 < 10 THEN 3 ELSE 4 END
  JOIN fixture_sessions s ON s.application_id = c.application_id
                         AND s.session_number = 1 + (i::bigint * 10) / :records
                         AND s.machine_rank = (i / 15) % :machines;
INSERT INTO consent_changes(machine_id, database_id, database_started_at, change_number,
                            marketing, support, product_enhancement, consent_time, application,
                            changed_at, stream_sequence)
  SELECT m.id, 'aa', now() - interval '30 days', k,
         (ARRAY['Accepted', 'Rejected', 'Unknown'])[1 + (m.id + k) % 3],
         (ARRAY['Accepted', 'Rejected', 'Unknown'])[1 + (m.id * 2 + k) % 3],
         (ARRAY['Accepted', 'Rejected', 'Unknown'])[1 + (m.id + 2 * k) % 3],
         '20270101T120000', a.name, now() - interval '1 hour' * (m.id * 5 - k), k
  FROM machines m CROSS JOIN LATERAL generate_series(1, 1 + m.id % 4) k
  JOIN (SELECT name, (row_number() OVER (ORDER BY id) - 1)::int AS place FROM applications) a
    ON a.place = (m.id + k) % 3
  WHERE m.id % 5 <> 0;
INSERT INTO consent_changes(machine_id, database_id, database_started_at, change_number,
                            marketing, support, product_enhancement, consent_time, application,
                            changed_at, stream_sequence)
  SELECT min(id), 'bb', now() - interval '1 day', 1, 'Rejected', 'Rejected', 'Rejected',
         '20270102T120000', 'Mail', now() - interval '20 days', 0
  FROM machines;
COMMIT;
VACUUM ANALYZE;
