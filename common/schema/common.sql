-- common.sqlite: the files the engine declared outside the backup.
CREATE TABLE files (
    hash INTEGER
);
CREATE INDEX files_hash ON files (hash);
