-- tasks.sqlite: what is known of every journaled file and folder, the queue of
-- notices for the engine, and the sync folder setting. Created with UTF-16
-- text (pragma encoding before the first table).

-- The service reads whole rows and takes the columns by position: keep the
-- order. Paths compare like the file system's names (ASCII letters without
-- case), which also lets "path LIKE 'C:\dir\%'" use the index.
CREATE TABLE filter (
    hash INTEGER NOT NULL UNIQUE,
    path TEXT COLLATE NOCASE,
    lastmod INTEGER,
    size INTEGER,
    volume_plength INTEGER,
    share_plength INTEGER,
    flags INTEGER,
    state INTEGER
);
CREATE INDEX filter_path ON filter (path);

-- "index" is assigned by the database and never reused, so it orders the queue
-- even after the newest entries were removed.
CREATE TABLE cache (
    "index" INTEGER PRIMARY KEY AUTOINCREMENT,
    op INTEGER,
    hash INTEGER
);
CREATE INDEX cache_hash ON cache (hash);

CREATE TABLE settings (
    name TEXT UNIQUE,
    text TEXT
);
